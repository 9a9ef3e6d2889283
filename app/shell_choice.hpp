// Which shell backend runs: MIVO_SHELL=gtk|browser; by default gtk when a display is available,
// else browser; and the browser shell's port from MIVO_BROWSER_PORT. A choice that is not as asked
// comes with one line for standard error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::app {

enum class ShellKind { gtk, browser };

struct ShellChoice {
    ShellKind kind = ShellKind::browser;
    std::optional<std::string> note;  // one line for standard error when the choice was not as asked
};

// A value of MIVO_SHELL other than gtk or browser (the empty one too) takes the default, and the note
// names the shell that runs instead.
ShellChoice choose_shell(std::optional<std::string_view> mivo_shell, bool display_available, bool gtk_built);

// The browser shell's port from MIVO_BROWSER_PORT's value (null: unset): a decimal port 0..65535; unset
// gives 0 (a free port), and an empty or wrong value gives 0 with a note that says so.
struct BrowserPortChoice {
    std::uint16_t port = 0;
    std::optional<std::string> note;
};
BrowserPortChoice browser_port_choice(const char* value);

}  // namespace mivo::app
