#include "app/windows/windows_desktop.hpp"

#include "app/quit_path.hpp"
#include "app/windows/cue_sounds.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/main_window.hpp"
#include "core/json/writer.hpp"
#include "dictation/delivery/commands.hpp"
#include "dictation/delivery/pill_settings.hpp"
#include "dictation/engine/commands.hpp"

namespace mivo::app::windows {

// What the dictation engine sends every window as a dictation's state changes; "opening" is a press
// that starts one (before its microphone opens, so a press that then fails is one too).
constexpr std::string_view kDictateStateEvent = "dictate-state";

bool is_press(const nlohmann::json& state) {
    const auto it = state.is_object() ? state.find("state") : state.end();
    return it != state.end() && it->is_string() && it->get_ref<const std::string&>() == "opening";
}

void on_dictate_code_event(dictation::EngineSlot& engine, std::string_view payload) {
    if (auto code = dictation::read_language_code(payload)) engine.get().dictate->set_language(std::move(code));
}

void on_dictate_name_event(dictation::EngineSlot& engine, std::string_view payload) {
    const auto choice = dictation::read_mic_name(payload);
    if (choice.kind == dictation::MicChoice::Kind::refused) return;
    auto& dictate = *engine.get().dictate;
    if (choice.kind == dictation::MicChoice::Kind::system_default) dictate.set_microphone(std::nullopt);
    else dictate.set_microphone(choice.name);
}

// The language and microphone the pill or the main page chose hold for the next dictations. A
// press brings back a pill that another program destroyed.
void WindowsDesktop::listen_pill_settings(shell::App& app) {
    if (auto engine = engine_) {
        app.listen("mivo://pill-language", [engine](shell::App&, const json::Value& payload) {
            on_dictate_code_event(*engine, json::write_value(payload));
        });
        app.listen("mivo://pill-mic", [engine](shell::App&, const json::Value& payload) {
            on_dictate_name_event(*engine, json::write_value(payload));
        });
    }
    app.listen(std::string(kDictateStateEvent), [](shell::App& a, const json::Value& state) {
        if (auto* desk = a.try_state<Desk>(); desk && is_press(state)) desk->pill.pressed(a);
    });
}

void WindowsDesktop::listen_pill_card(shell::App& app) {
    if (delivery_) dictation::listen_pill_card(app, delivery_);
}

Status WindowsDesktop::build_tray(shell::App& app) {
    auto* desk = app.try_state<Desk>();
    if (!desk) return fail(std::string(kTrayNotUp));
    return windows::build_tray(app, desk->tray_parts());
}

void WindowsDesktop::allow_main_microphone(shell::App& app) {
    if (!app.window("main")) return;
    (void)app.backend().allow_microphone("main");
}

void play_cue_sound(shell::App& app, std::uint8_t cue) {
    auto* desk = app.try_state<Desk>();
    if (desk && desk->cues()) play_cue_sound(*desk->cues(), cue);
}

bool no_tray_host(shell::App& app) {
    auto* desk = app.try_state<Desk>();
    return desk && (!desk->tray() || !desk->tray()->host_present());
}

void put_main_window_away(shell::App& app, const shell::Window& main) {
    auto* desk = app.try_state<Desk>();
    if (desk && desk->tray() && !desk->tray()->host_present())
        (void)main.minimize();
    else
        (void)main.hide();
}

void WindowsDesktop::put_main_away(shell::App& app) {
    if (auto main = app.window("main")) put_main_window_away(app, *main);
}

void on_main_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
    auto* desk = app.try_state<Desk>();
    if (window.label() == kPillLabel && event.kind == shell::WindowEventKind::destroyed && desk) desk->pill.window_gone();
    if (window.label() != "main") return;
    switch (event.kind) {
        case shell::WindowEventKind::moved:
        case shell::WindowEventKind::resized:
            if (desk) desk->place.schedule(app);
            break;
        case shell::WindowEventKind::close_requested:
            event.prevent_close();
            if (desk) desk->place.save_now(app);
            // With no tray host nothing would bring the window back, nor offer Quit: the close quits,
            // through the quit path, which asks on the main page first while something records.
            if (auto* quit = app.try_state<QuitPath>(); quit && no_tray_host(app)) {
                (void)quit->handle_quit_request(app, QuitReason::quit());
                break;
            }
            put_main_window_away(app, window);
            break;
        default:
            break;
    }
}

}  // namespace mivo::app::windows
