/*
 * Settles at start-up which shell runs and which port the browser shell asks for, from environment
 * values the caller passes in. Both functions work on their arguments alone and give a usable
 * choice for any input: a bad value never stops the program but falls back to a default, with a
 * note to print.
 */
#include "app/shell_choice.hpp"

#include <charconv>
#include <cstdlib>

#include "core/runtime/log.hpp"
#include "core/runtime/said_value.hpp"

namespace mivo::app {

namespace {

// The shell that runs, as a line on standard error names it.
std::string shell_words(ShellKind kind, bool display_available) {
    if (kind == ShellKind::gtk) return "the GTK shell";
    return display_available ? "the browser shell" : "the browser shell, as no display answers";
}

}  // namespace

ShellChoice choose_shell(std::optional<std::string_view> mivo_shell, bool display_available, bool gtk_built) {
    ShellChoice c;
    // The default when the variable is unset or wrong; only an exact, lower-case "gtk" or
    // "browser" overrides it.
    ShellKind wanted = display_available ? ShellKind::gtk : ShellKind::browser;
    // Set but empty (a script's variable that was never filled) is a value too, said as any other.
    std::optional<std::string> mistake;
    if (mivo_shell) {
        if (*mivo_shell == "gtk") wanted = ShellKind::gtk;
        else if (*mivo_shell == "browser") wanted = ShellKind::browser;
        else if (mivo_shell->empty()) mistake = "MIVO_SHELL is set but empty";
        else mistake = "MIVO_SHELL is " + said_value(*mivo_shell) + ", which is neither gtk nor browser";
    }
    c.kind = wanted;
    if (wanted == ShellKind::gtk && !gtk_built) {
        c.kind = ShellKind::browser;
        if (!mistake) c.note = "the GTK shell is not part of this build; using the browser shell";
    }
    // Reached only when gtk was asked for by name, since without a display the default is already
    // the browser.
    if (wanted == ShellKind::gtk && gtk_built && !display_available) {
        c.kind = ShellKind::browser;
        if (!mistake) c.note = "no display is available for the GTK shell; using the browser shell";
    }
    // Written last so that it names the shell left after both fallbacks; a mistaken value takes
    // precedence over their notes.
    if (mistake) c.note = *mistake + "; using " + shell_words(c.kind, display_available);
    return c;
}

BrowserPortChoice browser_port_choice(const char* value) {
    BrowserPortChoice c;
    if (!value) return c;
    const std::string_view s(value);
    if (s.empty()) {
        c.note = "MIVO_BROWSER_PORT is set but empty; listening on a free port";
        return c;
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    // The end check refuses trailing text such as "80a", and the range check stops 70000 from
    // wrapping to 4464 in the cast below.
    if (ec != std::errc() || end != s.data() + s.size() || number > 65535) {
        c.note = "MIVO_BROWSER_PORT is " + said_value(s) + ", which is not a port number (0 to 65535); listening on a free "
                 "port instead";
        return c;
    }
    c.port = static_cast<std::uint16_t>(number);
    return c;
}

}  // namespace mivo::app
