/*
 * Decides from the first argument after the program's path whether the launch only prints text,
 * and builds that text. An empty result tells the caller to start the program as usual.
 */
#include "app/help_and_version.hpp"

#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/build_label.hpp"

namespace mivo::app {

std::optional<std::string> help_or_version_text(const std::vector<std::string>& args) {
    // args[0] is the program's path, so fewer than two entries means no argument was given. Only
    // args[1] is compared, and exactly: with a link first and "--help" second, the result is none
    // and the program runs.
    if (args.size() < 2) return std::nullopt;
    if (args[1] == "--help") return usage_text();
    if (args[1] == "--version") return version_text();
    return std::nullopt;
}

// The one version, then the build label that names the commit ("Mivo 0.2.253, build 0.2.253-b8d4a219").
std::string version_text() {
    // The first piece is made a std::string so that each following + appends to a string. The text
    // brings its own line end, as the usage text does, so the caller need not add one.
    return std::string(context::kProductName) + " " + std::string(context::kVersion) + ", build " +
           context::build_label() + "\n";
}

std::string usage_text() {
    // A raw string: line breaks and leading spaces are printed just as they stand here. The text
    // begins right after the opening bracket to avoid a blank first line, and the defaults it
    // names must be kept in step with the code that reads these variables.
    return R"(Usage: mivo [LINK...]
  or:  mivo --help | --version

Records meetings and dictates into other programs; it lives in the tray. Started
while one runs, mivo hands its links to that one, which shows its main window,
and exits.

  LINK         a mivo: link, as the browser and the desktop entry hand them over: the
               main window is shown and its page takes the link; other arguments are
               left aside
  --help       print this text and exit
  --version    print the version and exit

Environment:
  MIVO_PLATFORM=sim|linux      device layers (default: linux where PulseAudio answers)
  MIVO_SIM=FILE                the simulated machine, a JSON file
  MIVO_SHELL=gtk|browser       window backend (default: gtk where a display answers)
  MIVO_DEVTOOLS=ANY            set: the GTK shell's web views offer the web inspector
  MIVO_BROWSER_PORT=PORT       the browser shell's port (default: the last start's,
                               kept in the data folder, while it is free; else a free one)
  MIVO_CALLBACK_PORTS=P,P,...  where the browser comes back after a sign-in or a link,
                               the first free one (default: 53170 to 53174)
  MIVO_LOG=TOPIC:LEVEL,...     what the log on standard error prints: a level
                               (error, warning, info, debug) per topic, "*" for
                               the others (default: *:info), e.g. *:warning
  XDG_DATA_HOME=DIR            the data folder is DIR/app.mivo.desktop
                               (default: ~/.local/share/app.mivo.desktop)
  XDG_RUNTIME_DIR=DIR          where the single-copy lock and browser-shell.json live
)";
}

}  // namespace mivo::app
