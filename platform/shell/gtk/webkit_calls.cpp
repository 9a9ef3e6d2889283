// The header's names stand for the loaded functions; here they are the library's own.
#define MIVO_WEBKIT_CALLS_DEFINE
#include "platform/shell/gtk/webkit_calls.hpp"

#include <dlfcn.h>

// The library the GTK shell loads (scripts/check-packaging.sh checks that it is the soname of the
// WebKitGTK that pkg-config finds).
#define MIVO_WEBKIT_SONAME "libwebkit2gtk-4.1.so.0"

namespace mivo::shell {
namespace {

constexpr const char* kLibrary = MIVO_WEBKIT_SONAME;

// The program does not link the library, so the tools that give a package its dependencies from the
// libraries a program links (dpkg-shlibdeps and the like) do not see it. It is declared in the form
// made for a library loaded by name, the UAPI group's ELF dlopen metadata: a note of the "FDO" owner
// and type 0x407c0c0a in the read-only section .note.dlopen, whose text is JSON naming the feature,
// its priority and the soname (systemd's packaging tools read it; docs/running.md says what a
// Debian package declares by hand).
// (Written by the assembler: the sanitizers' padding around the compiler's own objects would break
// the note's alignment.)
asm(".pushsection .note.dlopen,\"a\",@note\n"
    ".balign 4\n"
    ".long 4\n"            // the owner's length, "FDO" and its end
    ".long 2f - 1f\n"      // the text's length, its end included
    ".long 0x407c0c0a\n"   // the dlopen type
    ".asciz \"FDO\"\n"
    "1: .asciz \"[{\\\"feature\\\":\\\"web-engine\\\",\\\"description\\\":\\\"the windows of the GTK shell\\\","
    "\\\"priority\\\":\\\"required\\\",\\\"soname\\\":[\\\"" MIVO_WEBKIT_SONAME "\\\"]}]\"\n"
    "2: .balign 4\n"
    ".popsection\n");

struct Loaded {
    WebKitCalls calls;
    std::string why;
};

Loaded load() {
    Loaded out;
    // Global, as a library the program was linked with would be: the web engine's own libraries and
    // GTK's modules see one another's names.
    void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_GLOBAL);
    if (!lib) {
        const char* e = ::dlerror();
        out.why = std::string("the web engine (") + kLibrary + ") could not be loaded: " + (e ? e : "no reason given");
        return out;
    }
#define MIVO_WEBKIT_FIND(name)                                                                          \
    if (out.why.empty()) {                                                                              \
        out.calls.name = reinterpret_cast<decltype(out.calls.name)>(::dlsym(lib, #name));               \
        if (!out.calls.name) out.why = std::string("the web engine (") + kLibrary + ") has no " + #name; \
    }
    MIVO_WEBKIT_CALLS(MIVO_WEBKIT_FIND)
#undef MIVO_WEBKIT_FIND
    return out;  // the library stays loaded for the rest of the process
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

std::string load_webkit() { return loaded().why; }

const WebKitCalls& webkit_calls() { return loaded().calls; }

}  // namespace mivo::shell
