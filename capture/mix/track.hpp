// One half's audio on the recording's 48 kHz time line: the unmixed tail of its samples, how far it
// has ever reached, and the silence that had to be filled in for it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/mix/track_levels.hpp"

namespace mivo::mix {

// A hole of at least this many frames (an Opus frame, 20 ms) is kept at its place, the first
// kHolesKept of them: the summary lists them among its gaps.
inline constexpr std::uint64_t kHoleKeptFrames = 960;
inline constexpr std::size_t kHolesKept = 12;

struct GapStats {
    std::uint64_t start_frames = 0;  // silence before the half's first audio
    std::uint64_t hole_frames = 0;
    std::uint64_t longest_hole = 0;
    std::uint64_t end_frames = 0;    // silence added at the stop
    std::uint64_t moved_frames = 0;  // gaps left by moving a late half forward
    std::uint32_t hole_count = 0;    // stops at its maximum
};

class Track {
public:
    Track();

    // A gap of up to this many frames before the next stored samples counts as moved audio.
    std::optional<std::uint64_t> allowance;
    std::uint64_t end = 0;     // one past the last position ever filled; 0 while nothing arrived
    std::uint64_t filled = 0;  // frames filled with silence at the start, in holes and at the end
    GapStats gaps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;  // (where, how long) of the kept holes
    std::uint64_t pushes = 0;  // stores that carried samples
    // Where the time line stood when the audio that reaches `end` arrived in the program: audio
    // stored past it was delivered ahead of its time (a sink's monitor renders ahead of what it
    // plays), and none of it can have been heard yet. None: not known.
    std::optional<std::uint64_t> arrived_end;
    std::unique_ptr<TrackLevels> levels;

    std::uint64_t start() const { return start_; }
    // Counts the levels of the samples, then stores them at position p (silence fills any gap;
    // samples already at those positions are overwritten).
    void store(std::uint64_t p, std::span<const float> samples);
    // The sample at position pos, or 0.0 where the buffer holds none.
    float at(std::uint64_t pos) const;
    // Copies positions [from, from + out.size()) into every `stride`-th float of out_interleaved.
    void copy_out(std::uint64_t from, float* out_interleaved, std::size_t count, std::size_t stride) const;
    // Drops the samples below pos; start becomes pos (also when the buffer held fewer samples).
    void trim_below(std::uint64_t pos);
    // Drops the samples at pos and after (never below start): end becomes pos.
    void cut_from(std::uint64_t pos);
    // The buffered samples from position pos on, to be changed in place (empty below start or past
    // the buffer's end); their levels were counted when they were stored.
    std::span<float> samples_from(std::uint64_t pos);
    std::size_t buffered() const { return buf_.size() - head_; }

private:
    std::vector<float> buf_;  // positions start_ … start_ + buffered() − 1 live at buf_[head_ …]
    std::size_t head_ = 0;
    std::uint64_t start_ = 0;
};

// "start 1.00s · 2 holes 0.50s, worst 400ms · end 3.00s · moved 0.20s"; empty without gaps.
std::string half_gap_report(const GapStats& g);

}  // namespace mivo::mix
