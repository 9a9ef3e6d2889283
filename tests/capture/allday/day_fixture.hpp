// A day folder in a temporary place, piece files with real Ogg pages of a chosen length, and the
// virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/allday/day_store.hpp"
#include "capture/encode/recording_stream.hpp"

namespace mivo::allday::testing {

namespace fs = std::filesystem;

// The same instant as kStart below, in milliseconds for the virtual clock; the tests do their
// arithmetic in seconds, so the two constants must change together.
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;
inline constexpr double kStart = 1'700'000'000.0;

// An Ogg/Opus stream whose last page says `seconds` (the packet is not real Opus: only lengths matter).
inline void write_ogg(const fs::path& path, double seconds) {
    // The writer gets a path whose folders exist, so a test can name a piece before anything has
    // made the day folder.
    fs::create_directories(path.parent_path());
    auto w = capture::create_recording_file(path, 7);
    ASSERT_TRUE(w) << w.error();
    const std::uint8_t packet[3] = {0xF8, 0xFF, 0xFE};
    // Granules count 48,000 to the second, so 300 s becomes 14,400,000; a fraction of a granule is
    // cut off.
    const auto granule = static_cast<std::uint64_t>(seconds * 48000.0);
    ASSERT_TRUE(w->write_packet(packet, granule));
    ASSERT_TRUE(w->close(granule));
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void set_file_time(const fs::path& path, double unix_secs) {
    const auto sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(unix_secs)));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

class DayFolder : public ::testing::Test {
public:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run at the same time out of
        // each other's folders.
        root_ = fs::temp_directory_path() /
                ("mivo-day-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        // A run that died before TearDown can leave a folder under a reused process id, and its
        // pieces would change the result.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Only the path is set here; write_ogg and write_text make the folder when they first need
        // it.
        days_.day_folder = root_ / "allday";
        env_.clock = &clock_;
        // Captures the fixture, so copies of env_ go on counting in the same ids_: m1, then m2.
        env_.new_id = [this] { return "m" + std::to_string(++ids_); };
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path folder() const { return *days_.day_folder; }
    fs::path piece(std::uint32_t n) const { return folder() / "pieces" / (std::to_string(n) + ".ogg"); }
    // A piece file of `seconds` last written at `ended_at`.
    void put_piece(std::uint32_t n, double seconds, double ended_at) {
        write_ogg(piece(n), seconds);
        // Must follow the write, which would otherwise set the time to the present.
        set_file_time(piece(n), ended_at);
    }
    std::string journal() const { return read_text(folder() / "day.json"); }

    fs::path root_;
    VirtualClock clock_{kStartMs};
    DayState days_;
    DayEnv env_;
    int ids_ = 0;
};

}  // namespace mivo::allday::testing
