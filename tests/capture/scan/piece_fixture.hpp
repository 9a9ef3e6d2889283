// Pieces for the scan tests: Ogg/Opus files written by the recorder's own writer, and damaged copies.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "capture/encode/recording_stream.hpp"

namespace mivo::capture::test {

// Writes `frames` stereo frames (a multiple of 960) of left(i), right(i) as a closed piece.
inline void write_piece(const std::filesystem::path& path, std::size_t frames, const std::function<float(std::size_t)>& left,
                        const std::function<float(std::size_t)>& right) {
    auto w = create_recording_file(path, 7);
    ASSERT_TRUE(w) << w.error();
    std::vector<float> frame(2 * 960);
    std::uint64_t granule = 0;
    for (std::size_t at = 0; at < frames; at += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
            frame[2 * i] = left(at + i);
            frame[2 * i + 1] = right(at + i);
        }
        granule += 960;
        ASSERT_TRUE(w->write(frame, granule));
    }
    ASSERT_TRUE(w->close(granule));
}

inline std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_all_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Byte offsets of every "OggS" page start.
inline std::vector<std::size_t> page_starts(const std::vector<std::uint8_t>& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 4 <= b.size(); ++i)
        if (b[i] == 'O' && b[i + 1] == 'g' && b[i + 2] == 'g' && b[i + 3] == 'S') out.push_back(i);
    return out;
}

inline float tone(std::size_t i, double hz, double amp) {
    return static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
using test_support::TempDir;

}  // namespace mivo::capture::test
