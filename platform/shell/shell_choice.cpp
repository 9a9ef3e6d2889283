/*
 * Picks the shell and builds its backend. choose_shell depends on its arguments alone;
 * open_shell_backend feeds it from the environment, prints its note and builds the browser
 * backend.
 */
#include "platform/shell/shell_choice.hpp"

#include <cstdlib>

#include "core/runtime/diag.hpp"

namespace mivo::shell {

ShellChoice choose_shell(std::optional<std::string_view> mivo_shell, bool display_available, bool gtk_built) {
    ShellChoice c;
    ShellKind wanted = display_available ? ShellKind::gtk : ShellKind::browser;
    // An empty MIVO_SHELL counts as unset, and an unknown value keeps the default but leaves a
    // note.
    if (mivo_shell && !mivo_shell->empty()) {
        if (*mivo_shell == "gtk") wanted = ShellKind::gtk;
        else if (*mivo_shell == "browser") wanted = ShellKind::browser;
        else c.note = "MIVO_SHELL is neither gtk nor browser; using the default shell";
    }
    c.kind = wanted;
    if (wanted == ShellKind::gtk && !gtk_built) {
        c.kind = ShellKind::browser;
        // An earlier note about a bad MIVO_SHELL is kept, since there is room for one.
        if (!c.note) c.note = "the GTK shell is not part of this build; using the browser shell";
    }
    // Only an explicit "gtk" gets here, because without a display the default is already browser.
    if (wanted == ShellKind::gtk && gtk_built && !display_available) {
        c.kind = ShellKind::browser;
        if (!c.note) c.note = "no display is available for the GTK shell; using the browser shell";
    }
    return c;
}

Result<std::shared_ptr<Backend>> open_shell_backend(std::string identifier, AssetLookup assets) {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string_view(v);
    };
    // A variable that is set but empty does not count as a display.
    bool display = (env("DISPLAY") && !env("DISPLAY")->empty()) ||
                   (env("WAYLAND_DISPLAY") && !env("WAYLAND_DISPLAY")->empty());
    ShellChoice choice = choose_shell(env("MIVO_SHELL"), display, /*gtk_built=*/false);
    if (choice.note) diag(*choice.note);
    auto port = browser_port_from_env();
    // An unusable port setting fails the whole call; no other port is tried here.
    if (!port) return fail(port.error());
    BrowserOptions o;
    o.identifier = std::move(identifier);
    o.port = *port;
    o.assets = std::move(assets);
    return std::shared_ptr<Backend>(std::make_shared<BrowserBackend>(std::move(o)));
}

}  // namespace mivo::shell
