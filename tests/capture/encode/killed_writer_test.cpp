// A recording process killed at any moment leaves a file whose complete pages all verify and whose
// packets all decode, and the tail reader gives the last complete page's length.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {

using codec::ogg_tail_duration;

namespace {

using testing::Bytes;

// The child: records a long stream of alternating sound and silence (so pages are both smaller and
// larger than the write buffer) until it is killed. It stops by itself after a bound.
[[noreturn]] void record_until_killed(const std::filesystem::path& path) {
    auto writer = create_recording_file(path, kMeetingSerial);
    if (!writer) _exit(2);
    const auto sound = testing::test_signal(960 * 50);
    const std::vector<float> silence(1920, 0.0f);
    std::uint64_t granule = 0;
    for (std::size_t frame = 0; frame < 150000; ++frame) {  // 50 minutes at most
        const bool quiet = (frame / 150) % 2 == 1;        // 3 s of sound, 3 s of silence
        std::span<const float> pcm = quiet ? std::span<const float>(silence)
                                           : std::span<const float>(sound).subspan((frame % 50) * 1920, 1920);
        auto packet = writer->encode(pcm);
        if (!packet) _exit(3);
        granule += 960;
        if (!writer->write_packet(*packet, granule)) _exit(4);
    }
    _exit(5);
}

std::uint64_t size_on_disk(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class KilledWriter : public ::testing::TestWithParam<std::uint64_t> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("mivo-killed-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_P(KilledWriter, LeavesVerifiablePagesAndDecodablePackets) {
    const std::uint64_t kill_at = GetParam();
    const auto path = dir_ / ("killed-" + std::to_string(kill_at) + ".ogg");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) record_until_killed(path);

    // Kill once the file has grown past the mark (0: at once). The check below holds whenever the kill lands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kill_at > 0 && size_on_disk(path) < kill_at && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the recorder ended by itself: " << status;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (kill_at > 0) {
        ASSERT_GE(size_on_disk(path), kill_at) << "the recorder did not reach the mark in time";
    }

    if (!std::filesystem::exists(path)) {
        EXPECT_FALSE(ogg_tail_duration(path)) << "the kill landed before the file was created";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto read = testing::read_with_libogg(bytes);
    EXPECT_EQ(read.skipped, 0) << "every complete page verifies";
    EXPECT_EQ(read.holes, 0);
    EXPECT_LE(bytes.size() - read.consumed, 65307u) << "at most one page is cut off";
    for (std::size_t i = 0; i < read.pages.size(); ++i) EXPECT_EQ(read.pages[i].sequence, static_cast<long>(i));
    if (read.packets.size() > 2) {
        const long frames = testing::decode_all(read.packets);
        EXPECT_EQ(frames, static_cast<long>(960 * (read.packets.size() - 2)));
    }

    std::optional<std::int64_t> last_granule;
    for (const auto& page : read.pages)
        if (page.granule >= 0) last_granule = page.granule;
    auto tail = ogg_tail_duration(path);
    ASSERT_TRUE(tail) << tail.error();
    ASSERT_EQ(tail->has_value(), last_granule.has_value());
    if (last_granule) {
        EXPECT_EQ(static_cast<std::int64_t>((*tail)->granule), *last_granule);
        EXPECT_FALSE((*tail)->end_of_stream) << "a killed recording is never sealed";
        // Packets read back match the granule: every page's packets were all complete.
        EXPECT_EQ(*last_granule, static_cast<std::int64_t>(960 * (read.packets.size() - 2)));
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWriter,
                         ::testing::Values(0u, 1u, 9000u, 40000u, 150000u, 500000u, 1200000u));

}  // namespace
}  // namespace mivo::capture
