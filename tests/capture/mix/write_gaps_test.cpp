// The summary's gaps of a recording whose disk refused writes: every gap lies where the file lacks the
// audio, none overlap, and they add up to what never reached the file, however long the disk stayed
// full. The oracle is the file itself, read back with libogg: each packet carries its frame number.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "capture/encode/recording_stream.hpp"
#include "capture/mix/recording_open.hpp"
#include "capture/mix/write_gaps.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::mix {
namespace {

using capture::testing::Bytes;
using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A disk that holds everything until it is told to be full, then refuses every write.
struct Disk {
    Bytes bytes;
    bool full = false;
};

class DiskSink final : public codec::ByteSink {
public:
    explicit DiskSink(Disk& disk) : disk_(disk) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
        if (disk_.full) return fail("No space left on device");
        disk_.bytes.insert(disk_.bytes.end(), data.begin(), data.end());
        return data.size();
    }
    Status cut_to(std::uint64_t length) override {
        if (length < disk_.bytes.size()) disk_.bytes.resize(length);
        return {};
    }

private:
    Disk& disk_;
};

// A packet of about 48 kbit/s that names its frame.
Bytes packet_of(std::uint32_t frame) {
    Bytes p(120, 0x5a);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frame >> (8 * i));
    return p;
}

// The stretches of frames missing from the file, in samples.
Gaps missing_from(const Bytes& file, std::uint32_t frames) {
    const auto read = capture::testing::read_with_libogg(file);
    std::vector<bool> present(frames, false);
    for (std::size_t i = 2; i < read.packets.size(); ++i) {
        const Bytes& b = read.packets[i].bytes;
        const std::uint32_t k = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        if (k < frames) present[k] = true;
    }
    Gaps gaps;
    for (std::uint32_t k = 0; k < frames; ++k) {
        if (present[k]) continue;
        if (!gaps.empty() && gaps.back().first + gaps.back().second == std::uint64_t{k} * 960)
            gaps.back().second += 960;
        else
            gaps.emplace_back(std::uint64_t{k} * 960, 960);
    }
    return gaps;
}

constexpr double kNever = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    std::vector<std::pair<double, double>> full;  // (from, until) seconds of the recording
    double stop;
    std::vector<std::pair<double, double>> gaps_at;  // what the summary lists
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriteGaps : public ::testing::TestWithParam<Case> {};

TEST_P(WriteGaps, LieWhereTheFileLacksTheAudioAndAddUpToTheLoss) {
    const Case& c = GetParam();
    Disk disk;
    auto writer = capture::open_recording_stream(std::make_unique<DiskSink>(disk), capture::kMeetingSerial);
    ASSERT_TRUE(writer);
    capture::OggFrameSink sink(std::move(*writer), "/nonexistent/rec.ogg", std::nullopt);
    const auto frames = static_cast<std::uint32_t>(std::ceil(c.stop / 0.02 - 1e-9));
    for (std::uint32_t k = 0; k < frames; ++k) {
        const double at = k * 0.02;
        disk.full = false;
        for (const auto& [from, until] : c.full) disk.full = disk.full || (at >= from && at < until);
        (void)sink.write_packet(packet_of(k), std::uint64_t{k + 1} * 960);
    }
    const std::uint64_t total = std::uint64_t{frames} * 960;
    (void)sink.close(total);
    const capture::WriteState w = sink.write_state();
    ASSERT_TRUE(w.samples_in_file);

    const Gaps gaps = file_write_gaps(w, total);
    EXPECT_EQ(gaps, missing_from(disk.bytes, frames)) << "the gaps are where the file lacks the audio";
    std::uint64_t sum = 0;
    for (const auto& g : gaps) sum += g.second;
    EXPECT_EQ(sum, total - *w.samples_in_file) << "the gaps add up to what never reached the file";

    const auto listed = summary_gaps({}, gaps, 48'000.0, kMaxGapsListed);
    ASSERT_EQ(listed.size(), c.gaps_at.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_NEAR(listed[i].first, c.gaps_at[i].first, 1e-9) << i;
        EXPECT_NEAR(listed[i].second, c.gaps_at[i].second, 1e-9) << i;
    }
}

// The first audio page (255 packets, 5.1 s) is on the disk when it fills at 10 s; the pages after it wait
// in memory, five minutes at most, and what comes after that is given up until the disk has room again.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteGaps,
    ::testing::Values(
        Case{"every_write_went_through", {}, 60.0, {}},
        Case{"full_at_10s_never_freed_stop_at_346_55s", {{10.0, kNever}}, 346.55, {{5.1, 341.46}}},
        Case{"full_for_a_while_nothing_given_up", {{10.0, 200.0}}, 400.0, {}},
        Case{"full_past_the_bound_then_room", {{10.0, 400.0}}, 500.0, {{305.1, 95.0}}},
        Case{"full_twice_the_second_time_never_freed", {{10.0, 400.0}, {450.0, kNever}}, 800.0,
             {{305.1, 95.0}, {446.9, 353.1}}}),
    [](const auto& info) { return info.param.name; });

TEST(SummaryGaps, AStallWhoseAudioNeverReachedTheFileIsOneGap) {
    const auto listed = summary_gaps({{20.0, 4.0}, {2.0, 1.0}}, {{18 * 48'000, 10 * 48'000}}, 48'000.0, 12);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (std::pair<double, double>{2.0, 1.0}));
    EXPECT_EQ(listed[1], (std::pair<double, double>{18.0, 10.0}));
}

}  // namespace
}  // namespace mivo::mix
