// The desktop side of the setup step (the tray, the pill's settings and card, the main window's
// microphone and its going away), and what the windows' events call on the Desk.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/desktop_surface.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/engine/commands.hpp"
#include "platform/shell/app.hpp"

namespace mivo::app::windows {

// What the setup step calls: the real tray, and the main page's microphone.
class WindowsDesktop final : public DesktopSurface {
public:
    // `delivery`: the delivery host the program's start made, whose pill card the card's buttons
    // copy and close (none: the card's buttons are not listened to); `engine`: the dictation engine
    // that keeps the pill's language and microphone (none: they are not listened to).
    explicit WindowsDesktop(std::shared_ptr<dictation::DeliveryHost> delivery = nullptr,
                            std::shared_ptr<dictation::EngineSlot> engine = nullptr)
        : delivery_(std::move(delivery)), engine_(std::move(engine)) {}
    Status build_tray(shell::App& app) override;
    // The pill's and the main page's language and microphone, kept for the next dictations.
    void listen_pill_settings(shell::App& app) override;
    // The pill card's copy and close, over the delivery host.
    void listen_pill_card(shell::App& app) override;
    void allow_main_microphone(shell::App& app) override;
    void put_main_away(shell::App& app) override;

private:
    std::shared_ptr<dictation::DeliveryHost> delivery_;
    std::shared_ptr<dictation::EngineSlot> engine_;
};

// The desk is up, but no tray icon can be seen: the tray is not up, or no tray host on the desktop
// shows it.
bool no_tray_host(shell::App& app);

// Takes the main window off the screen: hidden, to come back from the tray; minimised where no tray
// host shows the tray icon, since nothing would bring a hidden window back. (Closing the main window
// there quits instead: on_main_window_event.)
void put_main_window_away(shell::App& app, const shell::Window& main);

// The listeners of "mivo://pill-language" and "mivo://pill-mic" (payload texts).
void on_dictate_code_event(dictation::EngineSlot& engine, std::string_view payload);
void on_dictate_name_event(dictation::EngineSlot& engine, std::string_view payload);

// Starts a dictation cue (0 start, 1 end, any other number the tick) on the Desk's player and
// returns at once; without a Desk or a player nothing plays.
void play_cue_sound(shell::App& app, std::uint8_t cue);

}  // namespace mivo::app::windows
