// The packets of a half that wait for its mixing thread: the audio layer's thread puts each in (as
// mono at the device's rate, with where and when it was heard), the mixing thread takes all that
// wait at once. Bounded by the audio that waits (kQueueSeconds): a packet that would make more wait
// is dropped, and the drops in a row are kept as one marker in their place (the first one's
// position and times, the frames dropped), so that the mixing thread leaves a hole there, counted
// as lost where it fell. No threads and no clock of its own: the caller locks and stamps.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/runtime/clock.hpp"

namespace mivo::capture::audio {

inline constexpr double kQueueSeconds = 10.0;  // the audio of a half that may wait for its mixing

struct QueuedPacket {
    std::vector<float> mono;           // the frames as mono; empty for a drop
    std::uint32_t frames = 0;          // a drop: every frame it stands for
    std::uint64_t position = 0;        // the device's frame position of the first frame
    std::optional<Nanos> heard_at;     // the layer's time stamp of the first frame
    std::uint64_t arrived_100ns = 0;   // boot time (100 ns units) when the layer handed it on
    bool all_zero = true;              // every sample was exactly zero
    bool dropped = false;
};

class PacketQueue {
public:
    // `rate`: the device's frames a second; `seconds`: the bound.
    explicit PacketQueue(std::uint32_t rate, double seconds = kQueueSeconds);

    // Puts the packet in, or drops it when the frames that wait would pass the bound; whether it
    // went in. A drop after a drop widens that marker.
    bool push(QueuedPacket p);
    // Every packet that waits, oldest first, into `out` (its packets handed back first).
    void take(std::vector<QueuedPacket>& out);
    bool empty() const { return q_.empty(); }
    std::uint64_t waiting_frames() const { return waiting_; }
    std::uint64_t dropped_frames() const { return dropped_; }
    // Storage for the next packet's mono frames, from the ones handed back (nothing allocated
    // per packet once the queue has run a while).
    std::vector<float> spare();
    // The packets the mixing thread is done with: their storage is kept for spare().
    void give_back(std::vector<QueuedPacket>& done);

private:
    std::deque<QueuedPacket> q_;
    std::vector<std::vector<float>> spares_;
    std::uint64_t bound_;
    std::uint64_t waiting_ = 0;  // real frames that wait (drops count none)
    std::uint64_t dropped_ = 0;
};

}  // namespace mivo::capture::audio
