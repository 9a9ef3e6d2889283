/*
 * Holds a fixed table of meeting applications with a lookup by executable name, and writes sound
 * sources as JSON.
 */
#include "core/records/sound_sources.hpp"

#include <array>
#include <cctype>

namespace mivo::records {

namespace {
// Executables must be lower case here, since the lookup lowers only its argument.
constexpr std::array<MeetingApp, 11> kMeetingApps{{
    {"zoom.exe", "Zoom", 1},
    {"ms-teams.exe", "Microsoft Teams", 1},
    {"teams.exe", "Microsoft Teams", 1},
    {"webexmta.exe", "Webex", 1},
    {"chrome.exe", "Chrome", 1},
    {"msedge.exe", "Edge", 1},
    {"firefox.exe", "Firefox", 1},
    {"discord.exe", "Discord", 2},
    {"slack.exe", "Slack", 2},
    {"whatsapp.exe", "WhatsApp", 2},
    {"telegram.exe", "Telegram", 2},
}};
}  // namespace

std::span<const MeetingApp> known_meeting_apps() { return kMeetingApps; }

// "Zoom.EXE" becomes "zoom.exe" and yields the Zoom entry. The pointer refers to the static table,
// so callers must not free it.
const MeetingApp* find_meeting_app(std::string_view executable) {
    std::string lower(executable);
    // The unsigned char cast matters because std::tolower is undefined for negative values other
    // than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& app : kMeetingApps)
        if (app.executable == lower) return &app;
    return nullptr;
}

std::string write_meeting_app(const Source& source) { return json::write(source); }
std::string write_sources(const std::vector<Source>& sources) { return json::write(sources); }

}  // namespace mivo::records
