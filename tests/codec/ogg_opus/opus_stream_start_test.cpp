// The opening of our Ogg/Opus streams, read back with libogg.
#include <gtest/gtest.h>

#include "codec/ogg_opus/opus_headers.hpp"
#include "codec/ogg_opus/opus_stream_start.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::codec {

namespace {

using capture::testing::Bytes;

// Starting a stream must produce exactly two pages, one packet on each, before any audio. The
// result is read back by libogg and compared with the packets the header builders make.
TEST(OpusStreamStart, OpensWithTheHeadAndTagsPagesAlone) {
    struct Case {
        const char* name;
        OpusStreamStart start;
    };
    const Case cases[] = {
        {"recording", {.serial = 0x6D69766F, .channels = 2, .input_rate = 48000, .pre_skip = 0}},
        {"kept dictation", {.serial = 0x6D69766F, .channels = 1, .input_rate = 16000, .pre_skip = 312}},
        {"other serial", {.serial = 7, .channels = 1, .input_rate = 16000, .pre_skip = 0, .page_buffer = 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        auto pages = start_opus_stream(std::make_unique<MemorySink>(out), c.start);
        ASSERT_TRUE(pages) << pages.error();
        EXPECT_EQ((*pages)->serial(), c.start.serial);
        // The header pages took sequence numbers 0 and 1, so audio pages go on from 2. No queued
        // lacing values means no audio can end up on the tags page.
        EXPECT_EQ((*pages)->next_sequence(), 2u);
        EXPECT_EQ((*pages)->queued_lacing_values(), 0u);
        // Pages may still sit in the writer's buffer, so it is flushed before the bytes are read.
        ASSERT_TRUE((*pages)->flush_buffer());
        const auto read = capture::testing::read_with_libogg(out);
        ASSERT_EQ(read.pages.size(), 2u);
        EXPECT_EQ(read.consumed, out.size());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(read.pages[i].serial, c.start.serial);
            EXPECT_EQ(read.pages[i].sequence, static_cast<long>(i));
            EXPECT_EQ(read.pages[i].granule, 0);
            // One segment means the packet is shorter than 255 bytes and ends on its own page.
            EXPECT_EQ(read.pages[i].segments, 1);
        }
        // Only the head page carries the beginning-of-stream flag.
        EXPECT_EQ(read.pages[0].header_type, kOggFirstPage);
        EXPECT_EQ(read.pages[1].header_type, 0);
        ASSERT_EQ(read.packets.size(), 2u);
        EXPECT_EQ(read.packets[0].bytes, opus_head_packet(c.start.channels, c.start.input_rate, c.start.pre_skip));
        EXPECT_EQ(read.packets[1].bytes, opus_tags_packet());
    }
}

}  // namespace
}  // namespace mivo::codec
