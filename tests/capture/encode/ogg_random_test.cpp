// Seeded random streams and damage against libogg as the reference: the page writer must produce
// libogg's bytes for any packet sizes, and the tail reader must name a page libogg accepts.
#include <gtest/gtest.h>

#include <random>

#include "codec/ogg_opus/ogg_tail.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {

using codec::MemorySink;
using codec::find_last_ogg_page;

namespace {

using testing::Bytes;

std::vector<Bytes> random_packets(std::mt19937& rng) {
    std::uniform_int_distribution<int> count(0, 700);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<Bytes> packets(static_cast<std::size_t>(count(rng)));
    for (auto& p : packets) {
        std::size_t size;
        switch (kind(rng)) {
            case 0: size = 255 * std::uniform_int_distribution<std::size_t>(0, 20)(rng); break;  // lacing edge
            case 1: size = std::uniform_int_distribution<std::size_t>(4000, 70000)(rng); break;
            default: size = std::uniform_int_distribution<std::size_t>(0, 400)(rng); break;
        }
        p.resize(size);
        const std::uint32_t seed = static_cast<std::uint32_t>(rng());
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return packets;
}

Bytes write_ours(const std::vector<Bytes>& packets, std::uint32_t serial) {
    Bytes out;
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), serial);
    for (std::size_t k = 0; k < packets.size(); ++k) EXPECT_TRUE(writer->write_packet(packets[k], 960 * (k + 1)));
    EXPECT_TRUE(writer->close(960 * packets.size()));
    return out;
}

TEST(OggRandom, WriterMatchesLibOggForRandomPacketSizes) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 150; ++round) {
        const auto packets = random_packets(rng);
        const std::uint32_t serial = static_cast<std::uint32_t>(rng());
        const Bytes ours = write_ours(packets, serial);
        ASSERT_EQ(ours, testing::libogg_stream_bytes(serial, packets)) << "round " << round;
        const auto read = testing::read_with_libogg(ours);
        ASSERT_EQ(read.packets.size(), packets.size() + 2) << "round " << round;
        for (std::size_t k = 0; k < packets.size(); ++k) ASSERT_EQ(read.packets[k + 2].bytes, packets[k]);
    }
}

TEST(OggRandom, TailReaderNamesAPageLibOggAccepts) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = write_ours(random_packets(rng), kMeetingSerial);
        // Cut somewhere and damage a few bytes near the end.
        bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(rng));
        const int damage = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int d = 0; d < damage && !bytes.empty(); ++d) {
            const std::size_t from = bytes.size() > 3000 ? bytes.size() - 3000 : 0;
            bytes[std::uniform_int_distribution<std::size_t>(from, bytes.size() - 1)(rng)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        const auto tail = find_last_ogg_page(bytes);
        const auto read = testing::read_with_libogg(bytes);
        // libogg's last page with a granule position is the one we must find, unless damage made libogg
        // resynchronise (then both must still agree that a page with that granule exists).
        std::optional<std::int64_t> last;
        for (const auto& page : read.pages)
            if (page.granule >= 0) last = page.granule;
        if (read.skipped == 0) {
            ASSERT_EQ(tail.has_value(), last.has_value()) << "round " << round;
            if (tail) {
                ASSERT_EQ(static_cast<std::int64_t>(tail->granule), *last) << "round " << round;
            }
        } else if (tail) {
            bool found = false;
            for (const auto& page : read.pages) found = found || page.granule == static_cast<std::int64_t>(tail->granule);
            ASSERT_TRUE(found) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace mivo::capture
