/*
 * A queue of arrival offsets serves as a sliding-window minimum: each arrival first removes the
 * queued samples it undercuts or equals, so the front always holds the window's lowest offset.
 */
#include "platform/audio/linux/arrival_times.hpp"

#include <algorithm>

namespace mivo::audio::linux_audio {

ArrivalTimes::ArrivalTimes(std::uint32_t rate, Nanos settle, Nanos window)
    : rate_(std::max<std::uint32_t>(rate, 1)), settle_(settle), window_(window) {}

Nanos ArrivalTimes::frames_time(std::uint64_t frames) const {
    // The product needs 128 bits: at 48 kHz a 64-bit one would overflow after about 106 hours of
    // frames.
    const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * 1'000'000'000u / rate_;
    return Nanos(static_cast<std::int64_t>(std::min<unsigned __int128>(ns, INT64_MAX)));
}

void ArrivalTimes::arrived(Nanos now, std::uint64_t end) {
    if (!first_) first_ = now;
    // At 48 kHz, 4800 frames complete at 5.130 s give an offset of 5.030 s.
    const Nanos offset = now - frames_time(end);
    while (!lowest_.empty() && lowest_.back().offset >= offset) lowest_.pop_back();
    lowest_.push_back({now, offset});
    // The newest arrival always stays: it has the lowest offset of the ones after it.
    while (lowest_.size() > 1 && lowest_.front().at < now - window_) lowest_.pop_front();
}

bool ArrivalTimes::settled(Nanos now) const { return first_ && now >= *first_ + settle_; }

std::optional<Nanos> ArrivalTimes::settles_at() const {
    if (!first_) return std::nullopt;
    return *first_ + settle_;
}

Nanos ArrivalTimes::heard_at(std::uint64_t position) const {
    if (lowest_.empty()) return Nanos(0);
    return frames_time(position) + lowest_.front().offset;
}

}  // namespace mivo::audio::linux_audio
