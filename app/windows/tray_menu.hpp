// The tray icon "mivo" and its menu of eight entries: open, record, stop, a line, check-updates,
// report, a line, quit. The texts are English until the pages hand their own words (tray_words);
// the identifiers, order and lines never change.
#pragma once
#include <functional>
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

// The eight entries; "stop" can be chosen only while something records.
std::vector<tray::MenuEntry> tray_menu_items(const records::TrayWords& words, bool recording = true);

struct TrayParts {
    tray::Tray* tray = nullptr;
    tray::IconImage icon;                 // empty: the configuration has no icon
    std::function<void()> halt_recording;  // the tray's stop: halts the open recording's capture
    // Whether a recording records now (open, and not halted by the tray's stop); none: never.
    std::function<bool()> recording;
    // Asks to be told (on any thread) whenever that may have changed; none: it never changes.
    std::function<void(std::function<void()>)> watch_recording;
};

// Builds the icon with the English menu, its "stop" enabled only while something records, and
// keeps "stop" so; a failure ends the setup step.
Status build_tray(shell::App& app, const TrayParts& parts);
void on_tray_menu_event(shell::App& app, const TrayParts& parts, std::string_view id);
void on_tray_icon_event(shell::App& app, const tray::IconEvent& event);
// Enables "stop" while something records and disables it otherwise; on the event loop.
void refresh_tray_stop(const TrayParts& parts);
// The body of tray_words.
Status tray_words(shell::App& app, const TrayParts& parts, const records::TrayWords& words);

}  // namespace mivo::app::windows
