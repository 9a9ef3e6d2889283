/*
 * Sets up the tray icon and its menu, keeps the menu in step with the recording and acts on what
 * is chosen. The callbacks hold copies of TrayParts, yet all copies share one TrayShown, whose
 * lock tray_words and refresh_tray_stop take while they replace the menu and note what it shows. A
 * change in the recording goes through run_on_main to refresh_tray_stop, which reads the state
 * again.
 */
#include "app/windows/tray_menu.hpp"

#include "app/launch_links.hpp"
#include "app/quit_path.hpp"

namespace mivo::app::windows {

namespace {

bool records_now(const TrayParts& parts) { return parts.recording && parts.recording(); }
TrayHalves down_now(const TrayParts& parts) { return parts.halves_down ? parts.halves_down() : TrayHalves{}; }

}  // namespace

// The identifiers are the ones on_tray_menu_event compares and refresh_tray_stop enables, so they
// change together. With only the microphone down there are 1 + 1 + 8 = 10 entries; with nothing
// down the separator is left out too and 8 remain.
std::vector<tray::MenuEntry> tray_menu_items(const records::TrayWords& w, bool recording, TrayHalves down) {
    using tray::MenuEntry;
    std::vector<MenuEntry> said;
    if (down.microphone) said.push_back(MenuEntry::item("mic-stopped", w.mic_stopped, false));
    if (down.sound) said.push_back(MenuEntry::item("sound-stopped", w.sound_stopped, false));
    if (!said.empty()) said.push_back(MenuEntry::line());
    std::vector<MenuEntry> menu{MenuEntry::item("open", w.open),
            MenuEntry::item("record", w.record),
            MenuEntry::item("stop", w.stop, recording),
            MenuEntry::line(),
            MenuEntry::item("check-updates", w.updates),
            MenuEntry::item("report", w.report),
            MenuEntry::line(),
            MenuEntry::item("quit", w.quit)};
    said.insert(said.end(), menu.begin(), menu.end());
    return said;
}

Status build_tray(shell::App& app, const TrayParts& parts) {
    auto menu = tray_menu_items(records::english_tray_words(), records_now(parts));
    if (parts.icon.rgba.empty() || parts.icon.width == 0 || parts.icon.height == 0)
        return fail(std::string(kNoTrayIcon));
    if (!parts.tray) return fail(std::string(kTrayNotUp));
    // The callbacks run after this call has returned: they copy `parts`, but hold the app by
    // pointer, so the app must outlive them.
    shell::App* a = &app;
    auto built = parts.tray->build(
        std::string(kTrayId), parts.icon, std::move(menu),
        [a, parts](std::string_view id) { on_tray_menu_event(*a, parts, id); },
        [a](const tray::IconEvent& e) { on_tray_icon_event(*a, e); });
    if (!built) return built;
    // Whatever thread starts, ends or halts a recording, "stop" follows on the event loop, where
    // it reads the state afresh: the last change wins.
    if (parts.watch_recording)
        parts.watch_recording([a, parts] { (void)a->run_on_main([parts] { refresh_tray_stop(parts); }); });
    // The menu above was built with no half down, as TrayShown starts, so a half that is already
    // down differs here and gets its line.
    refresh_tray_stop(parts);  // a recording opened before the watch
    return built;
}

void refresh_tray_stop(const TrayParts& parts) {
    if (!parts.tray || !parts.tray->has(kTrayId)) return;
    const TrayHalves down = down_now(parts);
    if (parts.shown) {
        std::lock_guard g(parts.shown->m);
        // `down` is noted only when the menu was set: after a failure the two still differ, and
        // the next refresh tries again.
        if (parts.shown->down != down) {
            // A half went down or came back: the menu is built anew with the words it shows.
            if (parts.tray->set_menu(kTrayId, tray_menu_items(parts.shown->words, records_now(parts), down)))
                parts.shown->down = down;
            return;
        }
    }
    (void)parts.tray->set_enabled(kTrayId, "stop", records_now(parts));
}

void on_tray_menu_event(shell::App& app, const TrayParts& parts, std::string_view id) {
    if (id == "open") {
        show_main_window(app);
    } else if (id == "record" || id == "report") {
        show_main_window(app);
        (void)app.emit(kTrayEvent, std::string(id));
    } else if (id == "stop") {
        if (parts.halt_recording) parts.halt_recording();
        (void)app.emit(kTrayEvent, "stop");
    } else if (id == "check-updates") {
        show_main_window(app);
        emit_early_event(app, kCheckUpdatesEvent, "");
    } else if (id == "quit") {
        // Until a QuitPath is registered, choosing quit does nothing.
        if (auto* quit = app.try_state<QuitPath>()) (void)quit->handle_quit_request(app, QuitReason::quit());
    }
}

void on_tray_icon_event(shell::App& app, const tray::IconEvent& e) {
    if (e.kind == tray::IconEventKind::click && e.button == tray::MouseButton::left && e.state == tray::ButtonState::up)
        show_main_window(app);
}

Status tray_words(shell::App& app, const TrayParts& parts, const records::TrayWords& words) {
    if (!parts.tray || !parts.tray->has(kTrayId)) return fail(std::string(kTrayNotUp));
    Status st;
    if (parts.shown) {
        std::lock_guard g(parts.shown->m);
        st = parts.tray->set_menu(kTrayId, tray_menu_items(words, records_now(parts), parts.shown->down));
        // Kept only once the menu is set, so that a later rebuild for a changed half uses the
        // words on the screen.
        if (st) parts.shown->words = words;
    } else {
        st = parts.tray->set_menu(kTrayId, tray_menu_items(words, records_now(parts)));
    }
    // A recording that started or ended while the new menu was being set is shown all the same.
    if (st) (void)app.run_on_main([parts] { refresh_tray_stop(parts); });
    return st;
}

}  // namespace mivo::app::windows
