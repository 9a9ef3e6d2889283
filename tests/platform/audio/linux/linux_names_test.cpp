// Linux program names as the meeting-application table knows them, and device connection words.
#include <gtest/gtest.h>

#include "platform/audio/linux/linux_names.hpp"

namespace mivo::audio::linux_audio {
namespace {

// Case counts in the lookup, and a name without an entry comes back as it was: "paplay" stays
// "paplay", and "Zoom" stays "Zoom" although "zoom" gives "zoom.exe".
TEST(LinuxNames, MeetingProgramsGetTheirWindowsImageNames) {
    struct Case {
        const char* linux_name;
        const char* image;
    } cases[] = {{"zoom", "zoom.exe"},          {"teams-for-linux", "teams.exe"}, {"teams", "teams.exe"},
                 {"chromium", "chrome.exe"},    {"google-chrome", "chrome.exe"},  {"firefox-esr", "firefox.exe"},
                 {"slack", "slack.exe"},        {"Discord", "discord.exe"},       {"telegram-desktop", "telegram.exe"},
                 {"microsoft-edge", "msedge.exe"}, {"paplay", "paplay"},          {"Zoom", "Zoom"}};
    for (const auto& c : cases) EXPECT_EQ(meeting_list_name(c.linux_name), c.image) << c.linux_name;
}

// The first argument is used when it says something. When it is empty the second decides, so
// "bluez" alone still gives "bthenum" and "alsa" stands for itself, and with both empty the word
// is "root".
TEST(LinuxNames, ConnectionWords) {
    EXPECT_EQ(connection_word("bluetooth", "bluez"), "bthenum");
    EXPECT_EQ(connection_word("", "bluez"), "bthenum");
    EXPECT_EQ(connection_word("usb", "alsa"), "usb");
    EXPECT_EQ(connection_word("", "alsa"), "alsa");
    EXPECT_EQ(connection_word("", ""), "root");
}

}  // namespace
}  // namespace mivo::audio::linux_audio
