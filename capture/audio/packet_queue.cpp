/*
 * Queues packets up to a limit of frames and recycles their sample buffers: push and take carry
 * packets to the mixing side, give_back and spare bring the storage back.
 */
#include "capture/audio/packet_queue.hpp"

#include <cmath>
#include <utility>

namespace mivo::capture::audio {

namespace {
constexpr std::size_t kSparesKept = 16;
}

// The bound is in frames: 48000 a second for 10 s gives 480000. A rate of 0 counts as 1.
PacketQueue::PacketQueue(std::uint32_t rate, double seconds)
    : bound_(static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * std::max<std::uint32_t>(rate, 1)))) {}

bool PacketQueue::push(QueuedPacket p) {
    if (waiting_ + p.frames <= bound_) {
        waiting_ += p.frames;
        q_.push_back(std::move(p));
        return true;
    }
    dropped_ += p.frames;
    // The marker keeps its first position and times and only gains frames; once a packet is
    // accepted, the next drop starts a new marker.
    if (!q_.empty() && q_.back().dropped) {
        q_.back().frames += p.frames;
    } else {
        p.dropped = true;
        p.all_zero = true;
        if (spares_.size() < kSparesKept) spares_.push_back(std::move(p.mono));
        p.mono = {};
        q_.push_back(std::move(p));
    }
    return false;
}

void PacketQueue::take(std::vector<QueuedPacket>& out) {
    // Must come first, as the assignment below would overwrite the buffers still in out.
    give_back(out);
    out.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    waiting_ = 0;
}

std::vector<float> PacketQueue::spare() {
    if (spares_.empty()) return {};
    std::vector<float> v = std::move(spares_.back());
    spares_.pop_back();
    return v;
}

void PacketQueue::give_back(std::vector<QueuedPacket>& done) {
    for (QueuedPacket& p : done)
        if (p.mono.capacity() > 0 && spares_.size() < kSparesKept) spares_.push_back(std::move(p.mono));
    done.clear();
}

}  // namespace mivo::capture::audio
