#include "app/launch_links.hpp"

#include "core/runtime/log.hpp"
#include "platform/shell/backend.hpp"

namespace mivo::app {

bool is_launch_link(std::string_view text) {
    if (text.size() < 6) return false;
    unsigned char fifth = static_cast<unsigned char>(text[5]);
    if (fifth >= 0x80 && fifth <= 0xBF) return false;
    static constexpr std::string_view scheme = "mivo:";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

void show_main_window(shell::App& app) {
    auto w = app.window("main");
    if (!w) {
        // Another program destroyed it: a new one, as the start built it, whose page may use the
        // microphone as the first one's could.
        auto built = app.build_start_window("main");
        if (!built) return log_warning("app", "the main window could not be made again: " + built.error());
        (void)app.backend().allow_microphone("main");
        w = *built;
    }
    (void)w->show();
    (void)w->unminimize();
    (void)w->focus();
}

void take_launch_link(shell::App& app, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (!is_launch_link(arg)) continue;
        show_main_window(app);
        emit_early_event(app, kOpenedEvent, arg);
    }
}

}  // namespace mivo::app
