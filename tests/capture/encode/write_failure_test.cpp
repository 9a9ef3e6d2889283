// A disk that refuses writes: every failure reaches the caller and stays on record, nothing the buffer
// accepted is dropped, and the stream goes on with the next packet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "capture/encode/ogg_opus_writer.hpp"
#include "capture/encode/piece_files.hpp"
#include "capture/encode/write_buffer.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {
namespace {

using testing::Bytes;

// A sink that accepts bytes while it has room; a write beyond it writes what fits, the next one fails.
struct Disk {
    Bytes bytes;
    std::size_t room = SIZE_MAX;
    int refusals = 0;
};

class FullDiskSink final : public ByteSink {
public:
    explicit FullDiskSink(Disk& disk) : disk_(disk) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
        if (disk_.room == 0) {
            ++disk_.refusals;
            return fail("No space left on device");
        }
        const std::size_t n = std::min(data.size(), disk_.room);
        disk_.bytes.insert(disk_.bytes.end(), data.begin(), data.begin() + static_cast<long>(n));
        if (disk_.room != SIZE_MAX) disk_.room -= n;
        return n;
    }

private:
    Disk& disk_;
};

Bytes packet_of(std::size_t size, std::size_t k) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(k + i);
    return p;
}

TEST(WriteBuffer, SmallWritesCollectAndLargeOnesGoStraightThrough) {
    Disk disk;
    WriteBuffer buffer(std::make_unique<FullDiskSink>(disk), 16);
    ASSERT_TRUE(buffer.write(Bytes(10, 1)));
    EXPECT_TRUE(disk.bytes.empty());
    ASSERT_TRUE(buffer.write(Bytes(10, 2)));  // does not fit: the first 10 go out, the new 10 wait
    EXPECT_EQ(disk.bytes.size(), 10u);
    EXPECT_EQ(buffer.buffered(), 10u);
    ASSERT_TRUE(buffer.write(Bytes(40, 3)));  // as large as the buffer: straight to the sink after the buffer
    EXPECT_EQ(disk.bytes.size(), 60u);
    EXPECT_EQ(buffer.buffered(), 0u);
}

TEST(WriteBuffer, RefusedBytesStayBufferedUntilTheDiskHasRoom) {
    Disk disk;
    disk.room = 4;
    WriteBuffer buffer(std::make_unique<FullDiskSink>(disk), 16);
    ASSERT_TRUE(buffer.write(Bytes(10, 1)));
    auto refused = buffer.write(Bytes(10, 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No space left on device");
    EXPECT_EQ(disk.bytes.size(), 4u);
    EXPECT_EQ(buffer.buffered(), 6u) << "the part the disk refused is kept, the refused write is not taken";
    disk.room = SIZE_MAX;
    ASSERT_TRUE(buffer.flush());
    EXPECT_EQ(disk.bytes, Bytes(10, 1));
}

TEST(OggOpusWriter, FullDiskFailuresAreGivenKeptAndTheStreamGoesOn) {
    Disk disk;
    auto writer = start_ogg_opus_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
    ASSERT_TRUE(writer);
    std::size_t k = 0;
    std::uint64_t granule = 0;
    auto write = [&](std::size_t size) {
        granule += 960;
        return writer->write_packet(packet_of(size, k++), granule);
    };
    // First page: 255 packets of 100 bytes go out with the 256th (the page is larger than the buffer).
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(write(100));
    const std::size_t first_page_end = disk.bytes.size();
    ASSERT_GT(first_page_end, 95u);

    // The disk fills up: the call that completes the next page fails, and both its packets are dropped.
    disk.room = 0;
    Status failed;
    int calls = 0;
    do {
        failed = write(100);
        ++calls;
    } while (failed && calls < 400);
    ASSERT_FALSE(failed) << "the full page must fail to write";
    EXPECT_EQ(failed.error(), "No space left on device");
    EXPECT_FALSE(writer->holds_packet()) << "held and new packet are both dropped";
    EXPECT_EQ(writer->write_failures().count, 1u);
    EXPECT_EQ(writer->write_failures().last, "No space left on device");

    // Room again: the stream goes on and closes normally.
    disk.room = SIZE_MAX;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(write(100));
    ASSERT_TRUE(writer->close(granule));
    EXPECT_EQ(writer->write_failures().count, 1u) << "the record of the failure stays";

    // libogg reads the file: the lost page shows as one gap, every other page and packet is intact.
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_EQ(read.skipped, 0);
    EXPECT_EQ(read.holes, 1);
    EXPECT_TRUE(read.pages.back().header_type & 4);
    EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(granule));
    for (std::size_t i = 1; i < read.pages.size(); ++i)
        EXPECT_GT(read.pages[i].sequence, read.pages[i - 1].sequence);
}

TEST(OggOpusWriter, FailedCloseIsGivenAndKept) {
    Disk disk;
    auto writer = start_ogg_opus_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_packet(packet_of(50, 0), 960));
    disk.room = 0;
    auto closed = writer->close(960);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "No space left on device");
    EXPECT_EQ(writer->write_failures().count, 1u);
}

TEST(OggOpusWriter, NextPieceCarriesTheFailureRecord) {
    Disk full;
    Disk fine;
    auto first = start_ogg_opus_stream(std::make_unique<FullDiskSink>(full), piece_serial(1));
    auto second = start_ogg_opus_stream(std::make_unique<FullDiskSink>(fine), piece_serial(2));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->write_packet(packet_of(50, 0), 960));
    full.room = 0;
    ASSERT_FALSE(first->close(960));
    second->carry_failures_from(*first);
    EXPECT_EQ(second->write_failures().count, 1u);
    EXPECT_EQ(second->write_failures().last, "No space left on device");
    second->carry_failures_from(*first);  // counts add up; the newest text stays
    EXPECT_EQ(second->write_failures().count, 2u);
}

TEST(OggOpusWriter, DroppedWithoutCloseKeepsTheFullPagesOnly) {
    Disk disk;
    {
        auto writer = start_ogg_opus_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
        ASSERT_TRUE(writer);
        for (std::size_t k = 0; k < 300; ++k) ASSERT_TRUE(writer->write_packet(packet_of(5, k), 960 * (k + 1)));
        EXPECT_TRUE(disk.bytes.empty()) << "everything still fits the 8 KiB buffer";
    }
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_EQ(read.consumed, disk.bytes.size()) << "the file ends after the last full page";
    ASSERT_EQ(read.pages.size(), 3u);
    EXPECT_EQ(read.pages[2].granule, 255 * 960);
    EXPECT_EQ(read.pages[2].header_type & 4, 0);
}

TEST(OggOpusWriter, CreatingTheFileNeverEmptiesAnExistingOne) {
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-encode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "meeting.ogg";
    { std::ofstream(path) << "earlier recording"; }
    auto writer = create_ogg_opus_file(path, kMeetingSerial);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), "File exists");
    EXPECT_EQ(std::filesystem::file_size(path), 17u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mivo::capture
