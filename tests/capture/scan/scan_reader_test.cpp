// The piece reader over pages built by hand, where a case needs a stream the recorder never writes
// (its packets are too small to go on from one page to the next).
#include <gtest/gtest.h>

#include <cstring>

#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/ogg_page_stream.hpp"
#include "codec/ogg_opus/opus_headers.hpp"
#include "capture/scan/scan_reader.hpp"

namespace mivo::capture {

using codec::build_ogg_page;
using codec::kNoGranule;

namespace {

struct Page {
    std::uint8_t type;  // 0x01 goes on with a packet, 0x02 first page, 0x04 last page
    std::uint64_t granule;
    std::vector<std::uint8_t> lacing;
};

// The stream of `pages`, whose bodies are filled with the page's number, as one byte string.
std::vector<std::uint8_t> stream_of(const std::vector<Page>& pages) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t n = 0; n < pages.size(); ++n) {
        std::vector<std::uint8_t> body;
        for (auto v : pages[n].lacing) body.insert(body.end(), v, static_cast<std::uint8_t>(n));
        if (n == 0) body = codec::opus_head_packet(2, 48000, 0);
        if (n == 1) body = codec::opus_tags_packet();
        const auto page = build_ogg_page(pages[n].type, pages[n].granule, 7, n, pages[n].lacing, body);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

OggPacketReader reader_of(const std::vector<std::uint8_t>& bytes) {
    return OggPacketReader(
        [&bytes, at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<bool> {
            const std::size_t n = std::min(out.size(), bytes.size() - at);
            if (n > 0) std::memcpy(out.data(), bytes.data() + at, n);
            at += n;
            return n == out.size();
        },
        true);
}

TEST(ScanReader, APacketGoesOnToTheNextPageOnlyWhereItWasLeftOpen) {
    const auto head = static_cast<std::uint8_t>(codec::opus_head_packet(2, 48000, 0).size());
    const auto tags = static_cast<std::uint8_t>(codec::opus_tags_packet().size());
    const Page first{0x02, 0, {head}}, second{0x00, 0, {tags}};
    // A packet of 300 bytes begun on page 2 and ended on page 3, which ends one more packet after it.
    const auto good = stream_of({first, second, {0x00, kNoGranule, {255}}, {0x05, 1920, {45, 10}}});
    auto r = reader_of(good);
    ASSERT_EQ(r.next().kind, OggPacketReader::Kind::kPacket);
    ASSERT_EQ(r.next().kind, OggPacketReader::Kind::kPacket);
    const auto page3 = 47 + 48 + 28 + 255;
    auto across = r.next();
    ASSERT_EQ(across.kind, OggPacketReader::Kind::kPacket) << across.error;
    EXPECT_EQ(across.packet.size(), 300u);
    EXPECT_EQ(across.granule, 1920);
    EXPECT_EQ(across.page_at, page3);
    EXPECT_FALSE(across.last_on_page);
    EXPECT_TRUE(across.ends_stream);
    auto after = r.next();
    ASSERT_EQ(after.kind, OggPacketReader::Kind::kPacket) << after.error;
    EXPECT_EQ(after.packet.size(), 10u);
    EXPECT_TRUE(after.last_on_page);
    EXPECT_EQ(r.next().kind, OggPacketReader::Kind::kEnd);

    const std::pair<std::vector<std::uint8_t>, std::string> damaged[] = {
        {stream_of({first, second, {0x00, kNoGranule, {255}}, {0x04, 1920, {45}}}),
         "the Ogg page at byte " + std::to_string(page3) + " begins anew while page 2 left a packet open"},
        {stream_of({first, second, {0x00, 960, {200}}, {0x05, 1920, {45}}}),
         "the Ogg page at byte " + std::to_string(47 + 48 + 28 + 200) + " goes on with a packet that no page before it began"},
    };
    for (const auto& [bytes, why] : damaged) {
        auto d = reader_of(bytes);
        OggPacketReader::Next n;
        do n = d.next();
        while (n.kind == OggPacketReader::Kind::kPacket);
        ASSERT_EQ(n.kind, OggPacketReader::Kind::kError) << why;
        EXPECT_EQ(n.error, why);
    }
}

}  // namespace
}  // namespace mivo::capture
