// The tray icon "mivo" and its menu of eight entries: open, record, stop, a line, check-updates,
// report, a line, quit. The texts are English until the pages hand their own words (tray_words);
// the identifiers, order and lines never change. While a half of the open recording is down, a
// line that says so (greyed, "mic-stopped", "sound-stopped") and a separator stand before them.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/tray/tray.hpp"
#include "core/records/tray_words.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app::windows {

inline constexpr std::string_view kTrayId = "mivo";
inline constexpr std::string_view kTrayNotUp = "the tray is not up";
inline constexpr std::string_view kNoTrayIcon = "the app icon, which is also the tray icon";
inline constexpr std::string_view kCheckUpdatesEvent = "mivo://check-updates";

// The halves of the open recording that stopped delivering and are not back.
struct TrayHalves {
    bool microphone = false;
    bool sound = false;
    friend bool operator==(const TrayHalves&, const TrayHalves&) = default;
};

// The eight entries, after a greyed line for each half that is down; "stop" can be chosen only
// while something records.
std::vector<tray::MenuEntry> tray_menu_items(const records::TrayWords& words, bool recording = true,
                                             TrayHalves down = {});

// What the menu shows now: its words (English until tray_words) and the halves it says are down.
struct TrayShown {
    std::mutex m;
    records::TrayWords words = records::english_tray_words();
    TrayHalves down;
};

struct TrayParts {
    tray::Tray* tray = nullptr;
    tray::IconImage icon;                 // empty: the configuration has no icon
    std::function<void()> halt_recording;  // the tray's stop: halts the open recording's capture
    // Whether a recording records now (open, and not halted by the tray's stop); none: never.
    std::function<bool()> recording;
    // Asks to be told (on any thread) whenever that may have changed; none: it never changes.
    std::function<void(std::function<void()>)> watch_recording;
    // The halves of the open recording that are down now (told through watch_recording too); none:
    // never.
    std::function<TrayHalves()> halves_down;
    std::shared_ptr<TrayShown> shown = std::make_shared<TrayShown>();
};

// Builds the icon with the English menu, its "stop" enabled only while something records, and
// keeps "stop" so; a failure ends the setup step.
Status build_tray(shell::App& app, const TrayParts& parts);
void on_tray_menu_event(shell::App& app, const TrayParts& parts, std::string_view id);
void on_tray_icon_event(shell::App& app, const tray::IconEvent& event);
// Enables "stop" while something records and disables it otherwise, and says the halves that are
// down (the menu built anew with its words when they changed); on the event loop.
void refresh_tray_stop(const TrayParts& parts);
// The body of tray_words.
Status tray_words(shell::App& app, const TrayParts& parts, const records::TrayWords& words);

}  // namespace mivo::app::windows
