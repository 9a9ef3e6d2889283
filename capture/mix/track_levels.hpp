// The level statistics that ride along with a track's audio. The mixer hands every packet to its
// track's level counter just before it stores the samples; the full level track (per-second
// histogram, speech level, heard-from marks) lives with the session code, which plugs its own
// counter in. The run figures need only the totals below.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

namespace mivo::mix {

struct LevelTotals {
    double sum_of_squares = 0.0;     // over every sample counted
    std::uint64_t sample_count = 0;
    float peak = 0.0f;               // largest absolute sample value
    std::uint32_t sound_seconds = 0; // one-second windows whose RMS was not zero
};

class TrackLevels {
public:
    virtual ~TrackLevels() = default;
    // Counts one packet of n >= 1 samples whose first sample lies at position (48 kHz frames).
    virtual void count(std::uint64_t position, std::span<const float> samples) = 0;
    virtual LevelTotals totals() const = 0;
};

// Counts the totals only (sum of squares, sample count, peak and sound seconds), by the same rules
// as the full level track: x == 0 or NaN is a zero; a window closes at the first packet boundary
// at or after 48 000 samples; a window counts as sound when its RMS is not zero in single precision.
class TotalsOnlyLevels final : public TrackLevels {
public:
    void count(std::uint64_t position, std::span<const float> samples) override;
    LevelTotals totals() const override { return totals_; }

private:
    LevelTotals totals_;
    double window_squares_ = 0.0;
    std::uint64_t window_samples_ = 0;
};

// 20·log10 of the RMS of all samples, or of the peak; −120 with no samples or at most 1e−9.
float mean_db(const LevelTotals& t);
float peak_db(const LevelTotals& t);

}  // namespace mivo::mix
