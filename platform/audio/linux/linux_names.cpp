/*
 * Two stateless mappings turn Linux program and device names into fixed words, and pass a name
 * they do not know through instead of failing.
 */
#include "platform/audio/linux/linux_names.hpp"

#include <array>
#include <utility>

namespace mivo::audio::linux_audio {

std::string meeting_list_name(std::string_view b) {
    // A new row needs the array's size raised with it, or the table does not compile.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNames{{
        {"zoom", "zoom.exe"},
        {"zoom.real", "zoom.exe"},
        {"ms-teams", "ms-teams.exe"},
        {"teams", "teams.exe"},
        {"teams-for-linux", "teams.exe"},
        {"chrome", "chrome.exe"},
        {"google-chrome", "chrome.exe"},
        {"google-chrome-stable", "chrome.exe"},
        {"chromium", "chrome.exe"},
        {"chromium-browser", "chrome.exe"},
        {"msedge", "msedge.exe"},
        {"microsoft-edge", "msedge.exe"},
        {"microsoft-edge-stable", "msedge.exe"},
        {"firefox", "firefox.exe"},
        {"firefox-esr", "firefox.exe"},
        {"firefox-bin", "firefox.exe"},
        {"discord", "discord.exe"},
        {"Discord", "discord.exe"},
        {"slack", "slack.exe"},
        {"telegram-desktop", "telegram.exe"},
        {"Telegram", "telegram.exe"},
        {"whatsapp-for-linux", "whatsapp.exe"},
    }};
    // The match is exact and case-sensitive, hence the separate rows for "discord" and "Discord".
    for (const auto& [from, to] : kNames)
        if (b == from) return std::string(to);
    return std::string(b);
}

std::string connection_word(std::string_view bus, std::string_view api) {
    // Tested first, so that either property is enough: "bluez" wins even over another bus name.
    if (bus == "bluetooth" || api == "bluez") return "bthenum";
    if (!bus.empty()) return std::string(bus);
    if (api.empty()) return "root";
    // Without a bus, the api is the word: "alsa" gives "alsa".
    return std::string(api);
}

}  // namespace mivo::audio::linux_audio
