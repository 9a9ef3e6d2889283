// Linux program names of the known meeting applications, as the meeting-application list
// (core/records/sound_sources) names them: that list's fixed texts.
#pragma once
#include <string>
#include <string_view>

namespace mivo::audio::linux_audio {

// "zoom" → "zoom.exe", "teams-for-linux" → "teams.exe", "chromium" → "chrome.exe", …; any other
// name unchanged.
std::string meeting_list_name(std::string_view linux_binary);

// The enumerator word of a PulseAudio device from its "device.bus" and "device.api" properties:
// "bthenum" for Bluetooth, the bus itself otherwise, "root" for software devices without either.
std::string connection_word(std::string_view bus, std::string_view api);

}  // namespace mivo::audio::linux_audio
