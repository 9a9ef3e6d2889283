// Which shell backend runs: MIVO_SHELL=gtk|browser; by default gtk when a display is available,
// else browser. This build has no GTK backend yet, so a gtk choice falls back to browser with a note.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/backend.hpp"
#include "platform/shell/browser/browser_backend.hpp"

namespace mivo::shell {

enum class ShellKind { gtk, browser };

struct ShellChoice {
    ShellKind kind = ShellKind::browser;
    std::optional<std::string> note;  // one line for standard error when the choice was not as asked
};

ShellChoice choose_shell(std::optional<std::string_view> mivo_shell, bool display_available, bool gtk_built);

// Reads MIVO_SHELL, DISPLAY/WAYLAND_DISPLAY and MIVO_BROWSER_PORT, writes the note (if any) to
// standard error, and makes the backend that serves the embedded UI through `assets`.
Result<std::shared_ptr<Backend>> open_shell_backend(std::string identifier, AssetLookup assets);

}  // namespace mivo::shell
