// Level statistics of one half's track on the recording's 48 000 Hz time line: total and
// per-second energy, the peak, the per-second histogram in whole dBFS, the count of seconds with
// sound, and the marks that tell when the half was first and last heard.
//
// Each of the mixer's two tracks carries one LevelTrack (plugged in through session_levels.hpp);
// track_levels_add runs for every packet the mixer stores, under the mixer lock, before the
// samples are stored. One pass over the samples, no allocation, at most one logarithm per second
// of audio.
#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace mivo::capture {

inline constexpr std::size_t kHistogramBins = 121;   // bin b is b - 120 dBFS
inline constexpr std::uint64_t kWindowSamples = 48'000;  // one second at 48 000 Hz

// The microphone's first values, kept while a rebuild of the halves is under way.
struct SavedFirstValues {
    bool present = false;
    std::uint64_t first_position = 0;
    std::uint64_t heard_from = 0;
    friend bool operator==(const SavedFirstValues&, const SavedFirstValues&) = default;
};

struct LevelTrack {
    bool started = false;             // a packet was added since creation (or since a rebuild cleared it)
    std::uint64_t first_position = 0; // position of the first packet since then
    SavedFirstValues saved_first;
    std::uint64_t pushes = 0;         // packets that carried at least one sample
    double sum_squares = 0.0;         // over every sample of the track
    std::uint64_t sample_count = 0;
    std::uint64_t last_sound_end = 0; // end of the last packet holding a sample other than exactly zero
    std::uint64_t heard_from = 0;     // set with first_position: max(its position, last_sound_end)
    double window_sum_squares = 0.0;
    std::uint64_t window_samples = 0;
    std::uint64_t window_zeros = 0;   // exact zeros (and NaN) in the current window
    float peak = 0.0f;                // largest absolute sample value
    std::array<std::uint32_t, kHistogramBins> histogram{};  // seconds per whole dBFS, saturating
    std::uint32_t sound_seconds = 0;  // windows whose RMS was not zero, saturating
};

// Speech level, noise floor and speech seconds of a track; -120 stands for nothing measured.
struct LevelSnapshot {
    float speech_db = -120.0f;
    float floor_db = -120.0f;
    std::uint32_t speech_sec = 0;
    friend bool operator==(const LevelSnapshot&, const LevelSnapshot&) = default;
};

// Counts the levels of a packet of mono samples whose first sample lies at `position`.
// A packet of zero samples changes nothing. NaN samples count as exact zeros.
void track_levels_add(LevelTrack& t, std::uint64_t position, std::span<const float> samples);

// Histogram bin of one second's RMS (rms > 0 and finite or infinite): 0..120.
std::size_t level_bin(double rms);

// The 90th-percentile level of the seconds at least 15 dB above the floor, the floor (lowest
// non-empty bin), and how many such seconds there were.
LevelSnapshot level_snapshot(const LevelTrack& t);

// A rebuild of the halves: the open window is emptied and the histogram cleared. For the
// microphone's track the first values are saved (unless already saved) and the started flag and
// heard-from mark cleared, so the next packet sets them afresh.
void track_levels_rebuilt(LevelTrack& t, bool microphone);

// Takes the saved first values, leaving them not present.
SavedFirstValues take_saved_first_values(LevelTrack& t);

// Puts back first values taken by take_saved_first_values when they were present.
void restore_first_values(LevelTrack& t, const SavedFirstValues& saved);

}  // namespace mivo::capture
