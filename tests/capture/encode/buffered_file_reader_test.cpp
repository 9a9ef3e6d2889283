/*
 * Writes a 30000-byte pattern to a temporary file and reads it back through the buffered reader,
 * which takes over the opened handle. Each chunk size gets a fresh handle and reader, so every
 * pass starts at byte 0. A last reader checks exact-length reads, and then the file is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "capture/encode/buffered_file_reader.hpp"

namespace mivo::capture {

using codec::FileHandle;

namespace {

TEST(BufferedFileReader, ReadsTheWholeFileInAnyChunkSize) {
    const auto path = std::filesystem::temp_directory_path() / ("mivo-reader-" + std::to_string(::getpid()));
    std::vector<std::uint8_t> data(30000);
    // The i >> 8 term breaks the 256-byte period of i * 13, so a block repeated or dropped at a
    // 256-byte boundary still shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    for (std::size_t chunk : {1u, 27u, 4096u, 8192u, 20000u}) {
        auto file = FileHandle::open_read(path);
        ASSERT_TRUE(file);
        auto reader = new_buffered_file_reader(BufferedFileReader::kScanCapacity, std::move(*file));
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(chunk);
        for (;;) {
            auto n = reader.read(buf);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        EXPECT_EQ(got, data) << "chunk " << chunk;
    }
    auto file = FileHandle::open_read(path);
    ASSERT_TRUE(file);
    BufferedFileReader reader(BufferedFileReader::kScanCapacity, std::move(*file));
    std::vector<std::uint8_t> head(27);
    ASSERT_EQ(reader.read_exact(head), true);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    std::vector<std::uint8_t> rest(data.size());  // more than is left
    // Only 29973 bytes remain after the 27-byte head, so running short yields false as a value,
    // not an error.
    ASSERT_EQ(reader.read_exact(rest), false);
    std::filesystem::remove(path);
    EXPECT_EQ(FileHandle::open_read(path).error(), "No such file or directory");
}

}  // namespace
}  // namespace mivo::capture
