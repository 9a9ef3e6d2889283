// Makes "mivo:" links open this program: a desktop entry "mivo.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share/applications) that handles
// x-scheme-handler/mivo with Exec naming the running program and %u, rewritten at every start;
// then "xdg-mime default mivo.desktop x-scheme-handler/mivo" when xdg-mime is installed.
// A failing step writes one line to standard error,
//   "mivo: could not register the mivo: scheme (<what>): <status code>"
// (what: the desktop entry's path with the errno, or the xdg-mime command with its exit status),
// and the later step is skipped. The caller does not learn the outcome.
// An installed program needs none of this: its own desktop entry (kInstalledEntryName, in one of the
// data folders' applications/) handles x-scheme-handler/mivo already, and a second, hidden entry in
// the person's home would only compete with it. A program that such an entry starts writes nothing.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::shell {

inline constexpr std::string_view kSchemeEntryName = "mivo.desktop";
// The desktop entry that `cmake --install` lays out (data/app.mivo.desktop.desktop.in).
inline constexpr std::string_view kInstalledEntryName = "app.mivo.desktop.desktop";

struct SchemeSetup {
    std::filesystem::path program;            // the running program's full path
    std::filesystem::path applications;       // the folder the entry goes in
    std::optional<std::filesystem::path> xdg_mime;  // the xdg-mime program, when installed
    std::function<void(std::string_view)> error_line;  // receives the failure line (with its "\n")
    // Where installed desktop entries are looked for (each folder's applications/), and the PATH
    // that an entry's Exec naming a bare program is found through.
    std::vector<std::filesystem::path> data_dirs;
    std::string path_env;
};

// Whether an installed desktop entry (kInstalledEntryName under a data folder's applications/; the
// first folder that holds one, as the desktop reads them) handles mivo: links by starting `program`:
// its MimeType lists x-scheme-handler/mivo and its Exec names the program by its full path or by a
// name that `path_env` finds it under.
bool installed_entry_handles_scheme(const std::filesystem::path& program,
                                    const std::vector<std::filesystem::path>& data_dirs, std::string_view path_env);

// The desktop entry's text for a program path; nothing when the path cannot be written in an Exec
// line (it holds a control character).
std::optional<std::string> scheme_entry_text(const std::string& program);

// The steps for a given setup (none when an installed entry handles the scheme for the program);
// answers whether every step worked.
bool register_url_scheme_with(const SchemeSetup& setup);

// The steps for this process (the program from /proc/self/exe, XDG_DATA_HOME or HOME, installed
// entries under XDG_DATA_HOME and XDG_DATA_DIRS, xdg-mime from PATH, failures to standard error).
// When the program's path cannot be had, nothing happens.
void register_url_scheme();

}  // namespace mivo::shell
