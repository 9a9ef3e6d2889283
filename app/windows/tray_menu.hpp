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

std::vector<tray::MenuEntry> tray_menu_items(const records::TrayWords& words);

struct TrayParts {
    tray::Tray* tray = nullptr;
    tray::IconImage icon;                 // empty: the configuration has no icon
    std::function<void()> halt_recording;  // the tray's stop: halts the open recording's capture
};

// Builds the icon with the English menu; a failure ends the setup step.
Status build_tray(shell::App& app, const TrayParts& parts);
void on_tray_menu_event(shell::App& app, const TrayParts& parts, std::string_view id);
void on_tray_icon_event(shell::App& app, const tray::IconEvent& event);
// The body of tray_words.
Status tray_words(tray::Tray* tray, const records::TrayWords& words);

}  // namespace mivo::app::windows
