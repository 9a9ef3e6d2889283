// Makes "mivo:" links open this program: a desktop entry "mivo.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share/applications) that handles
// x-scheme-handler/mivo with Exec naming the running program and %u, rewritten at every start;
// then "xdg-mime default mivo.desktop x-scheme-handler/mivo" when xdg-mime is installed.
// A failing step writes one line to standard error,
//   "mivo: could not register the mivo: scheme (<what>): <status code>"
// (what: the desktop entry's path with the errno, or the xdg-mime command with its exit status),
// and the later step is skipped. The caller does not learn the outcome.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::shell {

inline constexpr std::string_view kSchemeEntryName = "mivo.desktop";

struct SchemeSetup {
    std::filesystem::path program;            // the running program's full path
    std::filesystem::path applications;       // the folder the entry goes in
    std::optional<std::filesystem::path> xdg_mime;  // the xdg-mime program, when installed
    std::function<void(std::string_view)> error_line;  // receives the failure line (with its "\n")
};

// The desktop entry's text for a program path; nothing when the path cannot be written in an Exec
// line (it holds a control character).
std::optional<std::string> scheme_entry_text(const std::string& program);

// The steps for a given setup; answers whether every step worked.
bool register_url_scheme_with(const SchemeSetup& setup);

// The steps for this process (the program from /proc/self/exe, XDG_DATA_HOME or HOME, xdg-mime from
// PATH, failures to standard error). When the program's path cannot be had, nothing happens.
void register_url_scheme();

}  // namespace mivo::shell
