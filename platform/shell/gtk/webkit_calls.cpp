// The header's names stand for the loaded functions; here they are the library's own.
#define MIVO_WEBKIT_CALLS_DEFINE
#include "platform/shell/gtk/webkit_calls.hpp"

#include <dlfcn.h>

namespace mivo::shell {
namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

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
