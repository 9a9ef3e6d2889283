// The parts of the desktop surface that the setup step calls but other subsystems build: the tray
// icon and menu, the pill's listeners and the main page's microphone permission. Until those land,
// PlainDesktop stands in: no tray, no pill listeners, nothing to allow.
#pragma once
#include "platform/shell/app.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app {

class DesktopSurface {
public:
    virtual ~DesktopSurface() = default;
    virtual Status build_tray(shell::App& app) = 0;
    virtual void listen_pill_settings(shell::App& app) = 0;
    virtual void listen_pill_card(shell::App& app) = 0;
    virtual void allow_main_microphone(shell::App& app) = 0;
    // Takes the main window off the screen (a start back from an update): hidden, to come back
    // from the tray.
    virtual void put_main_away(shell::App& app) {
        if (auto main = app.window("main")) (void)main->hide();
    }
};

class PlainDesktop final : public DesktopSurface {
public:
    Status build_tray(shell::App&) override { return {}; }
    void listen_pill_settings(shell::App&) override {}
    void listen_pill_card(shell::App&) override {}
    void allow_main_microphone(shell::App&) override {}
};

}  // namespace mivo::app
