// The microphone consent switches (device, user, desktop apps, this program) and the all-zero
// test of an open microphone.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/mix/shared_mixer.hpp"
#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

enum class MicPrivacy : std::uint8_t { device = 0, user = 1, desktop_apps = 2, this_app = 3 };

// Whether a consent value reads off: "deny" in any ASCII case after trimming white space. A value
// of 64 or more characters counts as unreadable.
bool consent_denies(std::string_view value);

// The first switch that reads off, in precedence order; none when every switch reads on. Reads
// afresh on every call; never fails.
std::optional<MicPrivacy> microphone_privacy_state(mivo::audio::Backend& be);

// Whether any of the switches can be read here (a system without them answers none).
bool privacy_switches_read(mivo::audio::Backend& be);

std::string_view privacy_switch_text(MicPrivacy p);
// "device", "user", "desktopApps", "thisApp".
std::string_view privacy_switch_word(MicPrivacy p);

// Kind 2, the access text, class denied.
HalfFailure microphone_refused();

// Notes a microphone among the tested ones (each id at most once).
void note_zero_mic(std::vector<std::string>& tested, std::string_view id);

// The failure texts of a microphone that sent only exact zeroes, with every switch read on, or where
// no switch can be read.
inline constexpr std::string_view kZeroesSwitchesOn =
    "the microphone sent only silence (exact zeroes) for 4s; its privacy switches read on";
inline constexpr std::string_view kZeroesNoSwitch =
    "the microphone sent only silence (exact zeroes) for 4s; this system has no privacy switch Mivo can read";

// The microphone sent only exact zeroes for 4 s: notes it as tested and answers the failure that
// ends its run (the refusal where a switch reads off).
HalfFailure check_mic_zeroes(mivo::audio::Backend& be, mix::MixerLock& mixer, const std::string& device_id);

}  // namespace mivo::capture::audio
