// The exact form of our Ogg/Opus streams, checked against libogg writing the same packets with the same
// page policy, and read back with libogg.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/ogg_opus/ogg_crc.hpp"
#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "capture/encode/piece_files.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"
#include "tests/support/byte_digest.hpp"

namespace mivo::capture {

using codec::MemorySink;
using codec::find_last_ogg_page;
using codec::ogg_page_crc;

namespace {

using testing::Bytes;
using testing::OracleRead;

Bytes packet_of(std::size_t size, std::size_t k) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((k * 31 + i * 7) & 0xFF);
    return p;
}

// Writes the packets as the mixer does (packet k with granule 960·k) and closes the stream.
Bytes write_stream(std::uint32_t serial, const std::vector<Bytes>& packets) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), serial);
    EXPECT_TRUE(writer.has_value());
    for (std::size_t k = 0; k < packets.size(); ++k)
        EXPECT_TRUE(writer->write_packet(packets[k], 960 * (k + 1)).has_value());
    EXPECT_TRUE(writer->close(960 * packets.size()).has_value());
    EXPECT_EQ(writer->write_failures().count, 0u);
    return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(OggOpusEncoder, StreamWithoutAudioIsTheTwoHeaderPages) {
    const Bytes bytes = write_stream(kMeetingSerial, {});
    ASSERT_EQ(bytes.size(), 95u);
    EXPECT_EQ(bytes, testing::libogg_stream_bytes(kMeetingSerial, {}));

    // Page 0: beginning of stream, granule 0, sequence 0, one lacing value 19, OpusHead.
    const Bytes head(bytes.begin(), bytes.begin() + 47);
    const std::uint8_t expected_head_packet[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0,
                                                   0x80, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(head.data(), "OggS\0\x02", 6));
    for (int i = 6; i < 14; ++i) EXPECT_EQ(head[i], 0) << "granule byte " << i;
    EXPECT_EQ(le32(head, 14), 0x6D69766Fu);
    EXPECT_EQ(le32(head, 18), 0u);
    EXPECT_EQ(le32(head, 22), ogg_page_crc(head));
    EXPECT_EQ(head[26], 1);
    EXPECT_EQ(head[27], 19);
    EXPECT_EQ(0, std::memcmp(head.data() + 28, expected_head_packet, 19));

    // Page 1: no flags (no end-of-stream either), sequence 1, one lacing value 20, OpusTags "mivo".
    const Bytes tags(bytes.begin() + 47, bytes.end());
    const std::uint8_t expected_tags_packet[20] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0,
                                                   0,   0,   'm', 'i', 'v', 'o', 0,   0,   0, 0};
    EXPECT_EQ(tags[5], 0x00);
    EXPECT_EQ(le32(tags, 18), 1u);
    EXPECT_EQ(le32(tags, 22), ogg_page_crc(tags));
    EXPECT_EQ(tags[26], 1);
    EXPECT_EQ(tags[27], 20);
    EXPECT_EQ(0, std::memcmp(tags.data() + 28, expected_tags_packet, 20));
}

struct PageShape {
    int header_type;
    std::int64_t granule;
    int segments;
};

struct StreamCase {
    const char* name;
    std::vector<std::size_t> sizes;  // packet sizes in order
    std::vector<PageShape> audio_pages;  // expected pages after the two headers (empty: only check libogg)
};

std::vector<std::size_t> repeat(std::size_t size, std::size_t count) { return std::vector<std::size_t>(count, size); }

std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StreamShapes : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamShapes, MatchLibOggAndReadBack) {
    const StreamCase& c = GetParam();
    std::vector<Bytes> packets;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) packets.push_back(packet_of(c.sizes[k], k));
    const Bytes ours = write_stream(kMeetingSerial, packets);
    EXPECT_EQ(ours, testing::libogg_stream_bytes(kMeetingSerial, packets)) << "bytes differ from libogg's";

    const OracleRead read = testing::read_with_libogg(ours);
    EXPECT_EQ(read.skipped, 0);
    EXPECT_EQ(read.holes, 0);
    EXPECT_EQ(read.consumed, ours.size());
    ASSERT_EQ(read.packets.size(), packets.size() + 2);
    for (std::size_t k = 0; k < packets.size(); ++k) EXPECT_EQ(read.packets[k + 2].bytes, packets[k]) << "packet " << k;
    for (std::size_t i = 0; i < read.pages.size(); ++i) {
        EXPECT_EQ(read.pages[i].sequence, static_cast<long>(i));
        EXPECT_EQ(read.pages[i].serial, kMeetingSerial);
        EXPECT_LE(read.pages[i].segments, 255);
        // Every audio page but the last is full: 255 lacing values.
        if (i >= 2 && i + 1 < read.pages.size()) {
            EXPECT_EQ(read.pages[i].segments, 255) << "page " << i;
        }
        const Bytes page(ours.begin() + static_cast<long>(read.pages[i].offset),
                         ours.begin() + static_cast<long>(read.pages[i].offset + read.pages[i].size));
        EXPECT_EQ(le32(page, 22), ogg_page_crc(page)) << "page " << i;
    }
    if (!packets.empty()) {
        EXPECT_EQ(read.pages.back().header_type & 4, 4);
        EXPECT_EQ(read.pages.back().granule, static_cast<std::int64_t>(960 * packets.size()));
    }
    if (!c.audio_pages.empty()) {
        ASSERT_EQ(read.pages.size(), c.audio_pages.size() + 2);
        for (std::size_t i = 0; i < c.audio_pages.size(); ++i) {
            const auto& page = read.pages[i + 2];
            EXPECT_EQ(page.header_type, c.audio_pages[i].header_type) << "audio page " << i;
            EXPECT_EQ(page.granule, c.audio_pages[i].granule) << "audio page " << i;
            EXPECT_EQ(page.segments, c.audio_pages[i].segments) << "audio page " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, StreamShapes,
    ::testing::Values(
        StreamCase{"one_frame", {120}, {{0x04, 960, 1}}},
        StreamCase{"three_frames", repeat(120, 3), {{0x04, 2880, 3}}},
        StreamCase{"frames_255", repeat(120, 255), {{0x04, 244800, 255}}},
        StreamCase{"frames_256", repeat(120, 256), {{0x00, 244800, 255}, {0x04, 245760, 1}}},
        StreamCase{"frames_511", repeat(100, 511), {{0x00, 244800, 255}, {0x00, 489600, 255}, {0x04, 490560, 1}}},
        // A 255-byte packet takes the lacing values 255 and 0.
        StreamCase{"packet_255", {255}, {{0x04, 960, 2}}},
        StreamCase{"packet_510", {510, 10}, {{0x04, 1920, 4}}},
        // 254 one-value packets, then a two-value packet: the page fills after its first value, and its
        // final 0 opens the next page as a continuation.
        StreamCase{"split_after_255", concat(repeat(10, 254), {255, 10}), {{0x00, 243840, 255}, {0x05, 245760, 2}}},
        // A 4 000-byte packet straddling the page boundary.
        StreamCase{"straddle", concat(repeat(50, 250), {4000, 50}), {{0x00, 240000, 255}, {0x05, 241920, 12}}},
        // A packet larger than a whole page: a middle page on which no packet completes has granule -1.
        StreamCase{"no_packet_completes", {200, 140000, 30},
                   {{0x00, 960, 255}, {0x01, -1, 255}, {0x05, 2880, 42}}},
        // The stream's last packet ends exactly on the 255th lacing value: one page with the last-page bit.
        StreamCase{"last_fills_page", concat(repeat(10, 253), {300}), {{0x04, 243840, 255}}},
        StreamCase{"empty_packet", {0, 20, 0}, {{0x04, 2880, 3}}},
        StreamCase{"mixed", concat(concat(repeat(3, 300), repeat(1275, 40)), repeat(4000, 30)), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OggOpusEncoder, HeldPacketWaitsForTheNextOrTheClose) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), kMeetingSerial);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_packet(packet_of(80, 0), 960));
    EXPECT_TRUE(writer->holds_packet());
    // Nothing reached the sink yet: the header pages sit in the 8 KiB buffer.
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(writer->close(960));
    EXPECT_FALSE(writer->holds_packet());
    const OracleRead read = testing::read_with_libogg(out);
    ASSERT_EQ(read.packets.size(), 3u);
    EXPECT_TRUE(read.packets.back().eos);
    EXPECT_EQ(read.pages.back().granule, 960);
    EXPECT_FALSE(writer->write_packet(packet_of(80, 1), 1920).has_value()) << "a closed stream takes no packets";
}

TEST(OggOpusEncoder, GranuleBelowOneFrameQueuesTheHeldPacketAtZero) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), kMeetingSerial);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_packet(packet_of(10, 0), 100));
    ASSERT_TRUE(writer->write_packet(packet_of(10, 1), 500));  // held packet queued with granule 0
    ASSERT_TRUE(writer->close(960));
    const OracleRead read = testing::read_with_libogg(out);
    ASSERT_EQ(read.pages.size(), 3u);
    EXPECT_EQ(read.pages[2].granule, 960);  // the page's granule is its last packet's
    EXPECT_EQ(read.packets.size(), 4u);
}

// The program ends with the stream open: a flush with the held packet's end puts everything handed in
// on the sink, the page under construction ends without the last-page bit, and the tail reader reads
// the whole length (not sealed). Should the stream go on, it continues on the next page and closes as
// usual.
TEST(OggOpusEncoder, FlushWithTheHeldEndPutsEveryPacketOnTheDiskWithoutEndingTheStream) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), kMeetingSerial);
    ASSERT_TRUE(writer);
    for (std::size_t k = 0; k < 300; ++k) ASSERT_TRUE(writer->write_packet(packet_of(60, k), 960 * (k + 1)));
    ASSERT_TRUE(writer->flush(960 * 300));
    EXPECT_FALSE(writer->holds_packet());
    OracleRead read = testing::read_with_libogg(out);
    ASSERT_EQ(read.pages.size(), 4u);
    EXPECT_EQ(read.consumed, out.size()) << "only whole pages";
    EXPECT_EQ(read.packets.size(), 302u);
    EXPECT_EQ(read.pages[3].header_type, 0);
    EXPECT_EQ(read.pages[3].granule, 960 * 300);
    EXPECT_EQ(read.pages[3].segments, 45);
    EXPECT_FALSE(read.packets.back().eos);
    const auto tail = find_last_ogg_page(out);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->granule, 960u * 300);
    EXPECT_FALSE(tail->end_of_stream) << "not sealed";

    // Flushed again with nothing new: nothing more reaches the sink.
    const std::size_t size = out.size();
    ASSERT_TRUE(writer->flush(960 * 300));
    EXPECT_EQ(out.size(), size);

    ASSERT_TRUE(writer->write_packet(packet_of(60, 300), 960 * 301));
    ASSERT_TRUE(writer->write_packet(packet_of(60, 301), 960 * 302));
    ASSERT_TRUE(writer->close(960 * 302));
    read = testing::read_with_libogg(out);
    ASSERT_EQ(read.pages.size(), 5u);
    EXPECT_EQ(read.holes, 0);
    EXPECT_EQ(read.pages[4].header_type, 0x04);
    EXPECT_EQ(read.pages[4].granule, 960 * 302);
    EXPECT_EQ(read.pages[4].sequence, 4);
    EXPECT_EQ(read.packets.size(), 304u);
    EXPECT_TRUE(read.packets.back().eos);
}

TEST(OggOpusEncoder, PieceSerialsDifferFromTheMeetingSerialInTheLowBits) {
    EXPECT_EQ(piece_serial(7), 7u ^ 0x6D69766Fu);
    EXPECT_EQ(piece_serial(7) ^ kMeetingSerial, 7u);
    EXPECT_EQ(piece_serial(0), kMeetingSerial);
    EXPECT_EQ(piece_serial(0xFFFFFFFFu), ~0x6D69766Fu);
    std::vector<Bytes> packets;
    for (std::size_t k = 0; k < 300; ++k) packets.push_back(packet_of(60, k));
    const Bytes bytes = write_stream(piece_serial(7), packets);
    const OracleRead read = testing::read_with_libogg(bytes);
    ASSERT_EQ(read.pages.size(), 4u);
    for (const auto& page : read.pages) EXPECT_EQ(page.serial, 7u ^ 0x6D69766Fu);
    EXPECT_EQ(read.pages[2].granule, 255 * 960);
}

// The exact bytes of a recording: three seconds of the test signal through the recording's stream
// (its encoder and its pages), pinned (size and digest) to what the writer gave when the value was taken, with
// Debian 12's libopus. A change to the encoder's settings, the header pages or the page policy shows
// here, even one that every reader would accept.
TEST(OggOpusEncoder, RecordingBytesStayAsPinned) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), kMeetingSerial);
    ASSERT_TRUE(writer) << writer.error();
    const std::size_t frames = 150;
    for (std::size_t k = 0; k < frames; ++k) {
        ASSERT_TRUE(writer->write(testing::test_signal(960, 960 * k), 960 * (k + 1)));
    }
    ASSERT_TRUE(writer->close(960 * frames));
    ASSERT_GE(out.size(), 95u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 95), testing::libogg_stream_bytes(kMeetingSerial, {}));
    EXPECT_EQ(out.size(), 18826u);
    EXPECT_EQ(test_support::fnv1a64(out), 95498139351677633ull);
}

TEST(OggCrc, AgreesWithLibOggOnEveryPage) {
    std::vector<Bytes> packets;
    for (std::size_t k = 0; k < 700; ++k) packets.push_back(packet_of(1 + (k * 37) % 900, k));
    Bytes bytes = write_stream(kMeetingSerial, packets);
    const OracleRead read = testing::read_with_libogg(bytes);
    ASSERT_GT(read.pages.size(), 5u);
    for (const auto& p : read.pages) {
        Bytes page(bytes.begin() + static_cast<long>(p.offset), bytes.begin() + static_cast<long>(p.offset + p.size));
        ogg_page og{page.data(), 27 + page[26], page.data() + 27 + page[26], static_cast<long>(page.size()) - 27 - page[26]};
        const std::uint32_t ours = le32(page, 22);
        ogg_page_checksum_set(&og);
        EXPECT_EQ(le32(page, 22), ours);
        EXPECT_EQ(ogg_page_crc(page), ours);
    }
}

}  // namespace
}  // namespace mivo::capture
