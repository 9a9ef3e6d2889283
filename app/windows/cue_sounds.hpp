// The dictation cues: a rising start cue (0), a falling end cue (1) and a 25 ms tick (any other
// number). The two cues are stereo 44.1 kHz 16-bit WAV images made once and kept for the life of
// the process; the tick is a mono WAV computed on first use.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "platform/sound/cue_player.hpp"

namespace mivo::app::windows {

inline constexpr std::size_t kStartCueFrames = 7952;
inline constexpr std::size_t kEndCueFrames = 9663;
inline constexpr std::size_t kTickSamples = 1102;
inline constexpr std::int16_t kCuePeak = 4915;

std::span<const std::uint8_t> start_cue_wav();
std::span<const std::uint8_t> end_cue_wav();
// The tick's 2 248 bytes: a 2 400 Hz tone under a 5 ms decay, computed in 32-bit floats.
std::vector<std::uint8_t> synthesize_cue_tone();
std::span<const std::uint8_t> tick_wav();

// Starts playing the cue and returns at once.
void play_cue_sound(sound::CuePlayer& player, std::uint8_t cue);

}  // namespace mivo::app::windows
