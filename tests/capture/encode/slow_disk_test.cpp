// A disk that takes seconds for a write (a slow USB stick, a network file system): with the file's own
// writer thread, whoever hands in packets never waits for it, nothing is lost while what waits stays
// within its bound, and the stream says how slow the disk was, while it was and afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "capture/encode/recording_stream.hpp"
#include "core/runtime/clock.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {

using codec::ByteSink;
using codec::DiskSlowness;

namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// A disk whose writes wait while its gate is shut.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int stuck = 0;  // writes waiting at the gate now
    Bytes bytes;

    void set(bool o) {
        std::lock_guard lk(mu);
        open = o;
        cv.notify_all();
    }
    bool await_stuck(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return stuck > 0; });
    }
};

class GateSink final : public ByteSink {
public:
    explicit GateSink(Gate& gate) : gate_(gate) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
        std::unique_lock lk(gate_.mu);
        ++gate_.stuck;
        gate_.cv.notify_all();
        gate_.cv.wait(lk, [&] { return gate_.open; });
        --gate_.stuck;
        gate_.bytes.insert(gate_.bytes.end(), data.begin(), data.end());
        return data.size();
    }
    Status cut_to(std::uint64_t length) override {
        std::lock_guard lk(gate_.mu);
        if (length < gate_.bytes.size()) gate_.bytes.resize(length);
        return {};
    }

private:
    Gate& gate_;
};

Bytes packet_of(std::uint32_t k) {
    Bytes p(120, 0x33);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k >> (8 * i));
    return p;
}

struct Fixture {
    VirtualClock clock;
    Gate gate;
    std::optional<codec::OggOpusEncoder> writer;
    std::uint32_t k = 0;

    Fixture() {
        auto w = open_recording_stream(std::make_unique<GateSink>(gate), kMeetingSerial);
        EXPECT_TRUE(w);
        writer.emplace(std::move(*w));
        EXPECT_TRUE(writer->start_disk_writer(clock));
    }
    ~Fixture() { gate.set(true); }
    // Hands in `count` packets as the mixer does; gives whether that was done within `limit` (it must
    // not wait for the disk).
    bool feed(std::uint32_t count, std::chrono::milliseconds limit = 10s) {
        auto done = std::async(std::launch::async, [&] {
            for (std::uint32_t i = 0; i < count; ++i, ++k) (void)writer->write_packet(packet_of(k), std::uint64_t{k + 1} * 960);
        });
        const bool in_time = done.wait_for(limit) == std::future_status::ready;
        if (!in_time) gate.set(true);  // let the stuck caller go, so the test can end and say so
        done.wait();
        return in_time;
    }
};

TEST(SlowDisk, AStalledWriteHoldsUpNoCallerAndLosesNothing) {
    Fixture f;
    ASSERT_TRUE(f.feed(256));  // the first audio page goes out
    ASSERT_TRUE(f.writer->flush());
    EXPECT_FALSE(f.writer->disk_slowness().any());

    f.gate.set(false);
    ASSERT_TRUE(f.feed(256)) << "handing in a page waited for the disk";
    ASSERT_TRUE(f.gate.await_stuck(10s)) << "the writer thread never wrote the next page";
    f.clock.advance(3s);
    ASSERT_TRUE(f.feed(600)) << "handing in packets waited for a stalled write";
    const DiskSlowness slow = f.writer->disk_slowness();
    ASSERT_TRUE(slow.now_secs.has_value()) << "the disk is slow now";
    EXPECT_DOUBLE_EQ(*slow.now_secs, 3.0);
    EXPECT_TRUE(f.writer->disk_behind());
    EXPECT_FALSE(f.writer->waiting()) << "a slow disk refused nothing";
    EXPECT_GE(f.writer->waiting_samples(), 600u * 960);
    EXPECT_EQ(f.writer->given_up_samples(), 0u);

    f.gate.set(true);
    ASSERT_TRUE(f.writer->close(std::uint64_t{f.k} * 960));
    EXPECT_TRUE(f.writer->all_written());
    const DiskSlowness after = f.writer->disk_slowness();
    EXPECT_FALSE(after.now_secs.has_value());
    EXPECT_EQ(after.slow_writes, 1u);
    EXPECT_DOUBLE_EQ(after.longest_secs, 3.0);
    EXPECT_EQ(f.writer->write_failures().count, 0u);

    Bytes file;
    {
        std::lock_guard lk(f.gate.mu);
        file = f.gate.bytes;
    }
    const auto read = testing::read_with_libogg(file);
    EXPECT_EQ(read.skipped, 0);
    EXPECT_EQ(read.holes, 0);
    ASSERT_EQ(read.packets.size(), 2u + f.k) << "every packet reached the file";
    for (std::uint32_t k = 0; k < f.k; ++k) EXPECT_EQ(read.packets[2 + k].bytes, packet_of(k)) << k;
    EXPECT_TRUE(read.pages.back().header_type & 4);
    EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(f.k) * 960);
}

TEST(SlowDisk, WhatWaitsForASlowDiskIsBoundedAsForAFullOne) {
    Fixture f;
    f.writer->set_waiting_bound(600 * 960);
    ASSERT_TRUE(f.feed(256));
    ASSERT_TRUE(f.writer->flush());
    f.gate.set(false);
    ASSERT_TRUE(f.feed(1000)) << "handing in packets waited for a stalled write";
    EXPECT_EQ(f.writer->waiting_samples(), 600u * 960);
    EXPECT_EQ(f.writer->given_up_samples(), 401u * 960);
    ASSERT_EQ(f.writer->given_up().size(), 1u);
    EXPECT_EQ(f.writer->given_up()[0].at, 855u * 960);

    f.gate.set(true);
    ASSERT_TRUE(f.writer->close(std::uint64_t{f.k} * 960));
    EXPECT_EQ(f.writer->samples_on_disk() + f.writer->given_up_samples(), std::uint64_t{f.k} * 960);
    EXPECT_EQ(f.writer->file_end_at(), 855u * 960) << "the audio given up lies after the file's end";
}

// A file whose figures were read (a stop's summary) stays as they say, also when a write the disk had
// been stalling on goes through afterwards: that write is taken back out of the file.
TEST(SlowDisk, AWriteUnderWayWhenTheFileIsSealedIsTakenBackOut) {
    Fixture f;
    ASSERT_TRUE(f.feed(256));
    ASSERT_TRUE(f.writer->flush());
    f.gate.set(false);
    ASSERT_TRUE(f.feed(300));
    ASSERT_TRUE(f.gate.await_stuck(10s)) << "the writer thread never wrote the next page";
    const std::uint64_t read_as = f.writer->samples_on_disk();
    EXPECT_EQ(read_as, 255u * 960);
    f.writer->seal();
    EXPECT_TRUE(f.writer->closed());
    f.gate.set(true);
    f.writer.reset();  // waits for the writer thread to end

    const auto read = testing::read_with_libogg(f.gate.bytes);
    EXPECT_EQ(read.skipped, 0);
    EXPECT_EQ(read.consumed, f.gate.bytes.size());
    ASSERT_EQ(read.pages.size(), 3u);
    EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(read_as));
}

}  // namespace
}  // namespace mivo::capture
