// A disk that refuses writes: the file keeps whole pages only, the pages not written wait in memory and
// go out in order once there is room, what waits is bounded, and every failure stays on record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "capture/encode/recording_stream.hpp"
#include "capture/encode/piece_files.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"
#include "tests/codec/ogg_opus/full_disk_sink.hpp"

namespace mivo::capture {

using codec::testing::Disk;
using codec::testing::FullDiskSink;

namespace {

using testing::Bytes;

Bytes packet_of(std::size_t size, std::size_t k) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(k + i);
    return p;
}

// Every page whole, in sequence and without a hole: what libogg reads is what was written.
void expect_whole_pages(const Bytes& file) {
    const auto read = testing::read_with_libogg(file);
    EXPECT_EQ(read.skipped, 0) << "a torn or damaged page";
    EXPECT_EQ(read.holes, 0) << "a page is missing";
    EXPECT_EQ(read.consumed, file.size()) << "bytes after the last whole page";
    for (std::size_t i = 0; i < read.pages.size(); ++i) EXPECT_EQ(read.pages[i].sequence, static_cast<long>(i));
}

// Writes `count` packets of `size` bytes from packet number k on, as the mixer does.
struct Feed {
    codec::OggOpusEncoder& writer;
    std::size_t k = 0;
    std::uint64_t granule = 0;
    Status write(std::size_t size) {
        granule += 960;
        return writer.write_packet(packet_of(size, k++), granule);
    }
    void packets(int count, std::size_t size = 100) {
        for (int i = 0; i < count; ++i) (void)write(size);
    }
};

TEST(OggOpusEncoder, AFullDiskLosesNothingOnceThereIsRoomAgain) {
    Disk disk;
    auto writer = open_recording_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
    ASSERT_TRUE(writer);
    Feed feed{*writer};
    feed.packets(256);  // one page of 255 packets goes out with the 256th
    const std::size_t first_page_end = disk.bytes.size();
    ASSERT_GT(first_page_end, 95u);

    // The disk fills up with a few hundred bytes of room left: the next page is refused halfway.
    disk.room = 700;
    Status failed;
    int calls = 0;
    do {
        failed = feed.write(100);
        ++calls;
    } while (failed && calls < 400);
    ASSERT_FALSE(failed) << "the full page must fail to write";
    EXPECT_EQ(failed.error(), "No space left on device");
    EXPECT_EQ(disk.bytes.size(), first_page_end) << "no part of the refused page stays in the file";
    EXPECT_TRUE(writer->holds_packet()) << "the newest packet is kept";
    EXPECT_TRUE(writer->waiting());
    EXPECT_EQ(writer->write_failures().count, 1u);
    EXPECT_TRUE(writer->write_failures().disk_full);
    EXPECT_EQ(writer->samples_on_disk(), 255u * 960);
    EXPECT_EQ(writer->waiting_samples(), feed.granule - 255 * 960);

    feed.packets(600);  // two more pages wait
    EXPECT_EQ(disk.bytes.size(), first_page_end);
    EXPECT_GE(writer->write_failures().count, 3u);

    // Room again: the next page takes every page that waited with it, in order.
    disk.room = SIZE_MAX;
    feed.packets(300);
    EXPECT_FALSE(writer->waiting());
    ASSERT_TRUE(writer->close(feed.granule));
    EXPECT_EQ(writer->given_up_samples(), 0u);
    EXPECT_EQ(writer->samples_on_disk(), feed.granule);

    expect_whole_pages(disk.bytes);
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_TRUE(read.pages.back().header_type & 4);
    EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(feed.granule));
    ASSERT_EQ(read.packets.size(), 2 + feed.k);
    for (std::size_t k = 0; k < feed.k; ++k) EXPECT_EQ(read.packets[2 + k].bytes, packet_of(100, k)) << k;
}

TEST(OggOpusEncoder, WhatWaitsIsBoundedAndWhatIsGivenUpIsAGapAtItsPlace) {
    Disk disk;
    auto writer = open_recording_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
    ASSERT_TRUE(writer);
    writer->set_waiting_bound(600 * 960);  // a little more than two pages
    Feed feed{*writer};
    feed.packets(256);  // page 1 is on the disk, packet 255 is held
    disk.room = 0;
    feed.packets(1000);  // 599 more are kept (600 wait), the other 401 are given up
    EXPECT_EQ(writer->waiting_samples(), 600u * 960);
    EXPECT_EQ(writer->given_up_samples(), 401u * 960);
    ASSERT_EQ(writer->given_up().size(), 1u);
    EXPECT_EQ(writer->given_up()[0].at, 855u * 960) << "where the caller's audio was given up";
    EXPECT_EQ(writer->given_up()[0].samples, 401u * 960);
    EXPECT_GE(disk.refusals, 10) << "while audio is given up, writing is tried again every second of audio";

    disk.room = SIZE_MAX;
    feed.packets(100);  // within a second of audio the disk is tried again and takes what waited
    EXPECT_FALSE(writer->waiting());
    ASSERT_TRUE(writer->close(feed.granule));
    ASSERT_EQ(writer->given_up().size(), 1u) << "one stretch, however many packets";
    const std::uint64_t given_up = writer->given_up_samples() / 960;
    EXPECT_GT(given_up, 401u);
    EXPECT_LT(given_up, 401u + 50);
    EXPECT_EQ(writer->samples_on_disk() + writer->given_up_samples(), feed.granule);

    // The file is a whole stream whose positions count the audio it holds.
    expect_whole_pages(disk.bytes);
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(writer->samples_on_disk()));
    ASSERT_EQ(read.packets.size(), 2 + feed.k - given_up);
    EXPECT_EQ(read.packets[2 + 854].bytes, packet_of(100, 854)) << "the last packet before the gap";
    EXPECT_EQ(read.packets[2 + 855].bytes, packet_of(100, 855 + given_up)) << "the first one after it";
}

TEST(OggOpusEncoder, ACloseTheDiskRefusesLeavesWholePagesAndCanBeTriedAgain) {
    Disk disk;
    auto writer = open_recording_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
    ASSERT_TRUE(writer);
    Feed feed{*writer};
    feed.packets(400);
    disk.room = 50;
    auto closed = writer->close(feed.granule);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "No space left on device");
    EXPECT_EQ(writer->write_failures().count, 1u);
    expect_whole_pages(disk.bytes);
    EXPECT_EQ(writer->samples_on_disk(), 255u * 960) << "the file ends at its last whole page";

    disk.room = SIZE_MAX;
    ASSERT_TRUE(writer->retry());
    expect_whole_pages(disk.bytes);
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_TRUE(read.pages.back().header_type & 4);
    EXPECT_EQ(writer->samples_on_disk(), feed.granule);
}

TEST(OggOpusEncoder, NextPieceCarriesTheFailureRecord) {
    Disk full;
    Disk fine;
    auto first = open_recording_stream(std::make_unique<FullDiskSink>(full), piece_serial(1));
    auto second = open_recording_stream(std::make_unique<FullDiskSink>(fine), piece_serial(2));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->write_packet(packet_of(50, 0), 960));
    full.room = 0;
    ASSERT_FALSE(first->close(960));
    second->carry_failures_from(*first);
    EXPECT_EQ(second->write_failures().count, 1u);
    EXPECT_EQ(second->write_failures().last, "No space left on device");
    EXPECT_TRUE(second->write_failures().disk_full);
    second->carry_failures_from(*first);  // counts add up; the newest text stays
    EXPECT_EQ(second->write_failures().count, 2u);
}

TEST(OggOpusEncoder, DroppedWithoutCloseKeepsTheFullPagesOnly) {
    Disk disk;
    {
        auto writer = open_recording_stream(std::make_unique<FullDiskSink>(disk), kMeetingSerial);
        ASSERT_TRUE(writer);
        for (std::size_t k = 0; k < 300; ++k) ASSERT_TRUE(writer->write_packet(packet_of(5, k), 960 * (k + 1)));
        EXPECT_TRUE(disk.bytes.empty()) << "everything still fits the 8 KiB batch";
    }
    const auto read = testing::read_with_libogg(disk.bytes);
    EXPECT_EQ(read.consumed, disk.bytes.size()) << "the file ends after the last full page";
    ASSERT_EQ(read.pages.size(), 3u);
    EXPECT_EQ(read.pages[2].granule, 255 * 960);
    EXPECT_EQ(read.pages[2].header_type & 4, 0);
}

// A real file whose size the process may not grow past a limit, the way a full disk refuses it.
class LimitedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("mivo-limited-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
        std::filesystem::remove_all(dir_);
    }
    void limit(rlim_t bytes) {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void unlimit() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }
    static Bytes read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(LimitedFile, TheFileIsCutBackToItsLastWholePageAndWrittenOnLater) {
    const auto path = dir_ / "meeting.ogg";
    auto writer = create_recording_file(path, kMeetingSerial);
    ASSERT_TRUE(writer) << writer.error();
    Feed feed{*writer};
    limit(40'000);  // room for a page of 100-byte packets, not for two
    feed.packets(700);
    EXPECT_TRUE(writer->waiting());
    EXPECT_EQ(writer->write_failures().last, "File too large");
    EXPECT_FALSE(writer->write_failures().disk_full);
    expect_whole_pages(read(path));
    EXPECT_EQ(std::filesystem::file_size(path), 95u + 27 + 255 + 255 * 100);

    unlimit();
    ASSERT_TRUE(writer->close(feed.granule));
    expect_whole_pages(read(path));
    const auto stream = testing::read_with_libogg(read(path));
    EXPECT_EQ(stream.pages.back().granule, static_cast<std::int64_t>(feed.granule));
}

TEST_F(LimitedFile, ANewFileWhoseHeadersCannotBeWrittenIsRemoved) {
    limit(50);
    auto refused = create_recording_file(dir_ / "meeting.ogg", kMeetingSerial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File too large");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "meeting.ogg")) << "no empty file is left to be taken for a recording";

    // A piece that follows another may keep its headers waiting for the disk.
    auto waiting = create_recording_file(dir_ / "7.ogg", piece_serial(7), codec::HeadersMayWait::kYes);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->waiting());
    EXPECT_EQ(std::filesystem::file_size(dir_ / "7.ogg"), 47u) << "the first header page fitted whole, the second waits";
    unlimit();
    ASSERT_TRUE(waiting->close(0));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "7.ogg"), 95u);
}

}  // namespace
}  // namespace mivo::capture
