/*
 * Keeps a sliding window of one half's samples, addressed by absolute position rather than by
 * buffer index. Storing appends or overwrites at the front-adjusted index and books any silence it
 * had to insert; reading yields 0.0 outside the window. Trimming moves the window's start forward,
 * after which audio stored below that start is dropped. The reach in end is separate from the
 * window: trimming leaves it alone, and only cutting lowers it.
 */
#include "capture/mix/track.hpp"

#include <algorithm>
#include <cstring>
#include "capture/session/fixed_decimals.hpp"
#include <limits>

namespace mivo::mix {

// Starts with the totals-only counter; store accepts a null counter and then skips the level
// count.
Track::Track() : levels(std::make_unique<TotalsOnlyLevels>()) {}

// Levels see the whole packet, even a part below start_ that is then cut off. The allowance serves
// one non-empty store and is used up even if that store is dropped or leaves no gap.
void Track::store(std::uint64_t p, std::span<const float> samples) {
    const std::uint64_t n = samples.size();
    if (n == 0) return;
    ++pushes;
    if (levels) levels->count(p, samples);
    std::optional<std::uint64_t> a = allowance;
    allowance.reset();
    if (p + n <= start_) return;
    if (p < start_) {
        samples = samples.subspan(start_ - p);
        p = start_;
    }
    // Splits the gap into moved audio and real silence. With end 10000, p 12000 and an allowance
    // of 500, the gap is 2000: 500 count as moved, and a hole of 1500 is kept at 10500. While end
    // is 0 the rest is start silence, not a hole.
    if (p > end) {
        std::uint64_t gap = p - end;
        std::uint64_t moved = a ? std::min(gap, *a) : 0;
        gaps.moved_frames += moved;
        std::uint64_t rest = gap - moved;
        if (rest != 0) {
            if (end == 0) {
                gaps.start_frames += rest;
            } else {
                if (gaps.hole_count < std::numeric_limits<std::uint32_t>::max()) ++gaps.hole_count;
                gaps.hole_frames += rest;
                gaps.longest_hole = std::max(gaps.longest_hole, rest);
                if (rest >= kHoleKeptFrames && holes.size() < kHolesKept) holes.emplace_back(end + moved, rest);
            }
            filled += rest;
        }
    }
    const std::uint64_t last = p + samples.size();
    const std::size_t at = static_cast<std::size_t>(p - start_);
    if (at >= buffered()) {
        // Past what the buffer holds (the usual case: the next packet): silence for any gap, then
        // the samples appended, each float written once.
        buf_.resize(head_ + at, 0.0f);
        buf_.insert(buf_.end(), samples.begin(), samples.end());
    } else {
        // The packet begins inside the buffer, so it overwrites what is there and the buffer grows
        // only if the packet runs past its tail.
        const std::size_t need = static_cast<std::size_t>(last - start_);
        if (buffered() < need) buf_.resize(head_ + need, 0.0f);
        std::memcpy(buf_.data() + head_ + at, samples.data(), samples.size() * sizeof(float));
    }
    end = std::max(end, last);
}

float Track::at(std::uint64_t pos) const {
    if (pos < start_ || pos - start_ >= buffered()) return 0.0f;
    return buf_[head_ + (pos - start_)];
}

void Track::copy_out(std::uint64_t from, float* out, std::size_t count, std::size_t stride) const {
    // Positions [lo, hi) of the request are held in the buffer; the rest reads as silence.
    const std::uint64_t have_end = start_ + buffered();
    const std::uint64_t lo = std::clamp(start_, from, from + count);
    // Clamping to lo keeps hi - lo from wrapping below zero. With 50 samples held from 100, a
    // request for 100 from 90 gives lo 100 and hi 150: 10 zeros, 50 samples, 40 zeros.
    const std::uint64_t hi = std::clamp(have_end, lo, from + count);
    std::size_t i = 0;
    for (; i < lo - from; ++i) out[i * stride] = 0.0f;
    const float* src = buf_.data() + head_ + (lo - start_);
    for (std::size_t j = 0; j < hi - lo; ++j, ++i) out[i * stride] = src[j];
    for (; i < count; ++i) out[i * stride] = 0.0f;
}

void Track::trim_below(std::uint64_t pos) {
    if (pos <= start_) return;
    std::uint64_t drop = pos - start_;
    if (drop >= buffered()) {
        buf_.clear();
        head_ = 0;
    } else {
        // Only the head index moves, so a trim usually copies nothing. A head of 5000 with 4000
        // live samples is compacted; with 6000 live it waits.
        head_ += static_cast<std::size_t>(drop);
        // Compact once the dead front outgrows the live tail, so the buffer stays about the tail's size.
        if (head_ > 4096 && head_ > buffered()) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    start_ = pos;
}

// The gap counters and filled keep what they had already counted. arrived_end is pulled down with
// end so that it does not point past the audio that remains.
void Track::cut_from(std::uint64_t pos) {
    pos = std::max(pos, start_);
    if (pos >= end) return;
    if (pos - start_ < buffered()) buf_.resize(head_ + static_cast<std::size_t>(pos - start_));
    end = pos;
    if (arrived_end && *arrived_end > end) arrived_end = end;
}

// The span points into buf_, so a later store, trim or cut can invalidate it.
std::span<float> Track::samples_from(std::uint64_t pos) {
    if (pos < start_ || pos - start_ >= buffered()) return {};
    return std::span<float>(buf_.data() + head_ + (pos - start_), buffered() - static_cast<std::size_t>(pos - start_));
}

std::string half_gap_report(const GapStats& g) {
    std::string out;
    auto add = [&out](std::string piece) {
        if (!out.empty()) out += " \u00b7 ";
        out += piece;
    };
    if (g.start_frames > 0) add("start " + capture::fixed_decimals(g.start_frames / 48000.0, 2) + "s");
    // Frames become time at 48 kHz: a longest hole of 19200 frames reads as 400ms.
    if (g.hole_count > 0)
        add(std::to_string(g.hole_count) + " holes " + capture::fixed_decimals(g.hole_frames / 48000.0, 2) + "s, worst " +
            capture::fixed_decimals(g.longest_hole / 48000.0 * 1000.0, 0) + "ms");
    if (g.end_frames > 0) add("end " + capture::fixed_decimals(g.end_frames / 48000.0, 2) + "s");
    if (g.moved_frames > 0) add("moved " + capture::fixed_decimals(g.moved_frames / 48000.0, 2) + "s");
    return out;
}

}  // namespace mivo::mix
