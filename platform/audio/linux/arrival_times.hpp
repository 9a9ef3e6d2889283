// When the frames of a record stream were heard, worked out from when they arrived. The server
// hands a stream its audio in blocks, several fragments at once when it has held them back (a null
// sink's monitor renders ahead; a busy machine delays the client), so a frame's arrival says only
// that it was heard no later than that. Frames are heard at the device's pace, so the earliest
// arrival relative to position over the recent past is the closest to the hearing: every frame is
// stamped on that line. The line starts once the first block has arrived whole: the stream's first
// arrivals settle for one fragment's time before any frame is stamped.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>

#include "core/runtime/clock.hpp"

namespace mivo::audio::linux_audio {

class ArrivalTimes {
public:
    // `settle`: how long after the first arrival stamping may begin (a fragment's time); `window`:
    // how far back arrivals count for the line, so that it follows a device clock running slower
    // than its rate.
    ArrivalTimes(std::uint32_t rate, Nanos settle, Nanos window = std::chrono::seconds(10));

    // By `now` (boot clock), the stream's first `end` frames had arrived.
    void arrived(Nanos now, std::uint64_t end);
    // Whether stamping may begin at `now`; when the first arrival settles (none before the first).
    bool settled(Nanos now) const;
    std::optional<Nanos> settles_at() const;
    // The boot-clock time at which frame `position` was heard (0 before any arrival).
    Nanos heard_at(std::uint64_t position) const;

private:
    struct Sample {
        Nanos at;      // arrival
        Nanos offset;  // arrival less the time of the frames that had arrived
    };
    Nanos frames_time(std::uint64_t frames) const;

    std::uint32_t rate_;
    Nanos settle_;
    Nanos window_;
    std::optional<Nanos> first_;
    std::deque<Sample> lowest_;  // offsets rising from front to back; the front is the line
};

}  // namespace mivo::audio::linux_audio
