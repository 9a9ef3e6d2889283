// The queue between a half's stream and its mixing thread: bounded by the audio that waits, with
// the drops kept as markers in their place.
#include <gtest/gtest.h>

#include <vector>

#include "capture/audio/packet_queue.hpp"

namespace mivo::capture::audio {
namespace {

QueuedPacket packet(std::uint64_t position, std::uint32_t frames, float value = 0.5f) {
    QueuedPacket p;
    p.mono.assign(frames, value);
    p.frames = frames;
    p.position = position;
    p.heard_at = Nanos(1'000'000 + static_cast<std::int64_t>(position));
    p.arrived_100ns = 7 + position;
    p.all_zero = value == 0.0f;
    return p;
}

// What waits, as (position, frames, dropped).
struct Seen {
    std::uint64_t position;
    std::uint32_t frames;
    bool dropped;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> seen(const std::vector<QueuedPacket>& ps) {
    std::vector<Seen> out;
    for (const QueuedPacket& p : ps) out.push_back(Seen{p.position, p.frames, p.dropped});
    return out;
}

// A mixing thread that falls behind: one second of 100 ms packets at 1 kHz fits, what comes once
// it is full is dropped as one marker (the first dropped packet's position and times, all their
// frames), the next packet that fits goes in after it, and another run of drops is a marker of its own.
TEST(PacketQueue, WhatPassesTheBoundIsDroppedAsOneMarkerInItsPlace) {
    PacketQueue q(1000, 1.0);
    std::uint64_t pos = 0;
    for (int i = 0; i < 10; ++i, pos += 100) EXPECT_TRUE(q.push(packet(pos, 100)));
    EXPECT_EQ(q.waiting_frames(), 1000u);
    EXPECT_FALSE(q.push(packet(1000, 100)));
    EXPECT_FALSE(q.push(packet(1100, 60)));
    EXPECT_EQ(q.dropped_frames(), 160u);
    std::vector<QueuedPacket> out;
    q.take(out);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.waiting_frames(), 0u);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(seen(out).back(), (Seen{1000, 160, true}));
    EXPECT_TRUE(out.back().mono.empty());
    EXPECT_TRUE(out.back().all_zero);
    EXPECT_EQ(out.back().heard_at, Nanos(1'001'000));
    EXPECT_EQ(out.back().arrived_100ns, 1007u);
    EXPECT_EQ(out[3].mono, std::vector<float>(100, 0.5f));

    // Room again: packets go in, then a second run of drops after one that fitted.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.push(packet(1160 + 100 * i, 100)));
    EXPECT_FALSE(q.push(packet(2160, 100)));
    EXPECT_FALSE(q.empty());
    q.take(out);
    EXPECT_EQ(seen(out).back(), (Seen{2160, 100, true}));
    EXPECT_EQ(q.dropped_frames(), 260u);
}

// A queue that has run a while hands the storage of the packets placed back to the next ones.
TEST(PacketQueue, StorageOfPlacedPacketsIsUsedAgain) {
    PacketQueue q(48'000);
    EXPECT_TRUE(q.spare().empty());
    ASSERT_TRUE(q.push(packet(0, 480)));
    std::vector<QueuedPacket> out;
    q.take(out);
    const float* storage = out[0].mono.data();
    q.give_back(out);
    EXPECT_TRUE(out.empty());
    std::vector<float> again = q.spare();
    EXPECT_EQ(again.data(), storage);
    EXPECT_GE(again.capacity(), 480u);
}

}  // namespace
}  // namespace mivo::capture::audio
