/*
 * Feeds a generated tone to the kept-audio encoder and to the file writer, then takes the Ogg Opus
 * output apart with libogg and libopus. The encoder tests go from PCM chunks through
 * encode_kept_audio to parse, whose pages are checked for headers, granules and decoded sound. The
 * writer tests run from KeepWriter::start through sends to rename, abandon, finish or plain
 * release, and look at what is left on disk. A writer's error comes out when it is finished or
 * renamed, not when it starts.
 */
#include "tests/support/temp_dir.hpp"
#include "tests/support/byte_digest.hpp"
#include "dictation/engine/keep_writer.hpp"
#include "codec/ogg_opus/opus_headers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace mivo;
using namespace mivo::dictation;

using test_support::TempDir;

namespace {


struct Page {
    std::uint32_t serial = 0;
    std::int64_t granule = 0;
    bool bos = false, eos = false;
    std::vector<std::vector<std::uint8_t>> packets;  // packets completed on this page
};

// Reads the stream with libogg, the independent parser.
std::vector<Page> parse(const std::vector<std::uint8_t>& bytes) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole stream goes in at once, so the loop below ends when no complete page is left. A
    // gap in the bytes makes ogg_sync_pageout return -1 and ends it too, which leaves a short page
    // list.
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    bool started = false;
    std::vector<Page> pages;
    ogg_page og;
    while (ogg_sync_pageout(&sync, &og) == 1) {
        // The stream state needs a serial number, known only once the first page is out. A later
        // page with another serial is refused by ogg_stream_pagein and adds no packets.
        if (!started) {
            ogg_stream_init(&stream, ogg_page_serialno(&og));
            started = true;
        }
        Page p;
        p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&og));
        p.granule = ogg_page_granulepos(&og);
        p.bos = ogg_page_bos(&og);
        p.eos = ogg_page_eos(&og);
        ogg_stream_pagein(&stream, &og);
        ogg_packet op;
        while (ogg_stream_packetout(&stream, &op) == 1) p.packets.emplace_back(op.packet, op.packet + op.bytes);
        pages.push_back(std::move(p));
    }
    // Without a page the state was never initialised, and clearing it would free garbage pointers.
    if (started) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return pages;
}

// Little-endian 16-bit mono at 16 kHz. The offset is the chunk's place in the whole tone, so
// consecutive chunks join without a jump in phase.
std::vector<std::uint8_t> tone_chunk(std::size_t samples, std::size_t offset) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < samples; ++i) {
        auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(offset + i) / 16000));
        out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> chunks_of(std::size_t count, std::size_t bytes_each) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = tone_chunk(bytes_each / 2, i * 1600);
        // The odd byte is half a sample, and each chunk's is dropped by itself: seven chunks of
        // 3201 bytes count as 7 * 1600 = 11200 samples, while joining the bytes first would give
        // 22407 / 2 = 11203.
        if (bytes_each % 2) c.push_back(0x7F);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes every audio packet with libopus and gives the samples a player keeps (pre-skip and the
// end trimmed by the final granule).
std::size_t played_samples(const std::vector<Page>& pages) {
    // Works from the header and the last granule, both in 48 kHz units, hence the division by 3.
    // With a lookahead of 104, one second ends at granule 3 * (16000 + 104) = 48312; less the
    // pre-skip of 312 that is 48000, or 16000 samples.
    std::uint16_t preskip = pages[0].packets[0][10] | (pages[0].packets[0][11] << 8);
    std::int64_t final_granule = pages.back().granule;
    return static_cast<std::size_t>(final_granule - preskip) / 3;
}

}  // namespace

TEST(KeptAudio, HeadersAreByteExact) {
    auto head = keep_opus_head(104);
    // The pre-skip is the lookahead in 48 kHz units: 3 * 104 = 312, stored low byte first as 0x38,
    // 0x01.
    const std::uint8_t want_head[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0x3E, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, std::vector<std::uint8_t>(std::begin(want_head), std::end(want_head)));
    auto tags = codec::opus_tags_packet();
    const std::uint8_t want_tags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 'm', 'i', 'v', 'o', 0, 0, 0, 0};
    EXPECT_EQ(tags, std::vector<std::uint8_t>(std::begin(want_tags), std::end(want_tags)));
    // A negative lookahead gives 0 here; -15 wrapped into the field would give 0xF1.
    EXPECT_EQ(keep_opus_head(-5)[10], 0);
}

TEST(KeptAudio, PagesGranulesAndLengthFollowTheSamplesReceived) {
    struct Case {
        const char* name;
        std::size_t chunks;
        std::size_t bytes_each;
        std::uint64_t samples;
        std::uint64_t ms;
    };
    const Case cases[] = {
        {"no audio", 0, 3200, 0, 0},
        {"one second", 10, 3200, 16000, 1000},
        {"odd byte dropped", 1, 3199, 1599, 99},
        {"odd-sized chunks", 7, 3201, 7 * 1600, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = chunks_of(c.chunks, c.bytes_each);
        auto enc = encode_kept_audio(chunks);
        ASSERT_TRUE(enc) << enc.error();
        EXPECT_EQ(enc->duration_ms, c.ms);
        const auto L = static_cast<std::uint64_t>(enc->lookahead);
        auto pages = parse(enc->bytes);
        ASSERT_GE(pages.size(), 3u);
        for (const auto& p : pages) EXPECT_EQ(p.serial, 0x6D69766Fu);
        EXPECT_TRUE(pages[0].bos);
        ASSERT_EQ(pages[0].packets.size(), 1u);
        EXPECT_EQ(pages[0].packets[0], keep_opus_head(enc->lookahead));
        EXPECT_EQ(pages[0].granule, 0);
        ASSERT_EQ(pages[1].packets.size(), 1u);
        EXPECT_EQ(pages[1].packets[0], codec::opus_tags_packet());
        EXPECT_EQ(pages[1].granule, 0);

        // A frame is 320 samples, 20 ms. What is left after the whole frames, plus the lookahead,
        // is rounded up: with a lookahead of 104, 16000 samples give 50 + 423 / 320 = 51 frames
        // and 1599 give 4 + 742 / 320 = 6. Even no audio at all needs one frame, so there are
        // never fewer than three pages.
        std::uint64_t frames = (c.samples / 320) + (c.samples % 320 + L + 319) / 320;
        std::size_t packets = 0;
        for (std::size_t i = 2; i < pages.size(); ++i) {
            packets += pages[i].packets.size();
            bool last = i + 1 == pages.size();
            EXPECT_EQ(pages[i].eos, last);
            if (!last) {
                EXPECT_EQ(pages[i].packets.size(), 5u);
                EXPECT_EQ(pages[i].granule, static_cast<std::int64_t>(960 * packets));
            }
        }
        EXPECT_EQ(packets, frames);
        // The final granule leaves out the padding of the last frame: for one second and a
        // lookahead of 104 it is 48312, although 51 packets of 960 span 48960.
        EXPECT_EQ(pages.back().granule, static_cast<std::int64_t>(3 * (c.samples + L)));
        EXPECT_EQ(played_samples(pages), c.samples);
    }
}

// The exact bytes of kept audio: odd-sized chunks of a tone (so the last frame is padded), pinned
// (lookahead, size and digest) to what the writer gave when the value was taken, with Debian 12's
// libopus; a writer with a file gives the very same bytes.
TEST(KeptAudio, BytesStayAsPinned) {
    auto chunks = chunks_of(7, 3201);
    auto enc = encode_kept_audio(chunks);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->lookahead, 104);
    EXPECT_EQ(enc->bytes.size(), 2560u);
    EXPECT_EQ(test_support::fnv1a64(enc->bytes), 16614998845445921854ull);

    TempDir tmp;
    auto w = KeepWriter::start(tmp.path(), "1700000000000-d1");
    for (auto& c : chunks) w.sender().send(KeepMessage{c, false});
    // Must return only after the chunks queued before it are in the file, or the bytes read next
    // would be too few.
    auto kept = w.rename("18bcfe56800-d1");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(read_bytes(kept->path), enc->bytes);
}

TEST(KeptAudio, DecodedAudioFollowsTheInput) {
    auto chunks = chunks_of(10, 3200);
    auto enc = encode_kept_audio(chunks);
    ASSERT_TRUE(enc);
    auto pages = parse(enc->bytes);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::int16_t> pcm;
    for (std::size_t i = 2; i < pages.size(); ++i) {
        for (const auto& pk : pages[i].packets) {
            std::int16_t out[960];
            int n = opus_decode(dec, pk.data(), static_cast<opus_int32>(pk.size()), out, 960, 0);
            ASSERT_GT(n, 0);
            pcm.insert(pcm.end(), out, out + n);
        }
    }
    opus_decoder_destroy(dec);
    // After the pre-skip the decoded tone lines up with the input: compare energy in the middle.
    const std::size_t skip = static_cast<std::size_t>(enc->lookahead);
    double in_energy = 0, out_energy = 0, diff = 0;
    // The ends are left out, where the codec is still settling or runs into padding. Sample 2000
    // is read from chunk 1, bytes 800 and 801.
    for (std::size_t i = 2000; i < 14000; ++i) {
        auto in = static_cast<std::int16_t>(chunks[i / 1600][2 * (i % 1600)] | (chunks[i / 1600][2 * (i % 1600) + 1] << 8));
        double o = pcm[i + skip];
        in_energy += double(in) * in;
        out_energy += o * o;
        diff += (o - in) * (o - in);
    }
    EXPECT_NEAR(out_energy / in_energy, 1.0, 0.3);
    // Opus is lossy, so the error is only bounded. A wrong skip would show: half a period of the
    // tone is about 18 samples, and a shift by that much brings the error energy near 4 times the
    // input's.
    EXPECT_LT(diff / in_energy, 0.25);
}

// The three blocks share one folder, so the listing at the end shows that the second and third
// left nothing behind and the first only its renamed file.
TEST(KeptAudio, AWriterKeepsRenamesOrRemovesItsFile) {
    TempDir tmp;
    {
        auto w = KeepWriter::start(tmp.path(), "1700000000000-d1");
        EXPECT_EQ(w.part_path(), tmp.path() / "dictations" / ".1700000000000-d1.ogg.part");
        for (auto& c : chunks_of(10, 3200)) w.sender().send(KeepMessage{c, false});
        // A file of the final name is replaced.
        fs::create_directories(tmp.path() / "dictations");
        std::ofstream(tmp.path() / "dictations" / "18bcfe56800-d1.ogg") << "old";
        auto kept = w.rename("18bcfe56800-d1");
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(kept->path, tmp.path() / "dictations" / "18bcfe56800-d1.ogg");
        EXPECT_EQ(kept->duration_ms, 1000u);
        auto bytes = read_bytes(kept->path);
        EXPECT_EQ(kept->bytes, bytes.size());
        EXPECT_EQ(played_samples(parse(bytes)), 16000u);
        EXPECT_FALSE(fs::exists(w.part_path()));
    }
    {
        auto w = KeepWriter::start(tmp.path(), "1700000000001-d2");
        w.sender().send(KeepMessage{chunks_of(1, 3200)[0], false});
        auto part = w.part_path();
        w.abandon();
        EXPECT_FALSE(fs::exists(part));
    }
    {
        // Built by hand because the writer lives only inside the inner braces. Its destructor must
        // be done with the file by the time it returns, as the check follows at once.
        auto part = tmp.path() / "dictations" / ".1700000000002-d3.ogg.part";
        { auto w = KeepWriter::start(tmp.path(), "1700000000002-d3"); }  // released without a rename
        EXPECT_FALSE(fs::exists(part));
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(tmp.path() / "dictations")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"18bcfe56800-d1.ogg"});
}

TEST(KeptAudio, FailuresReachTheFinishAfterTheChannelIsDrained) {
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    struct Case {
        const char* name;
        FolderOrReason data;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"no data folder", std::string("no local data folder: no home"), "no local data folder: no home"},
        {"folder is a file", tmp.path() / "file", "keep folder: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = KeepWriter::start(c.data, "1-d1");
        auto tx = w.sender();
        for (auto& ch : chunks_of(3, 3200)) tx.send(KeepMessage{ch, false});
        auto r = w.rename("1-d1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << r.error();
        // Later sends from the microphone go nowhere and do not block.
        EXPECT_FALSE(tx.send(KeepMessage{{1, 2}, false}));
        // A finished writer has no thread any more.
        auto again = w.finish();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "keep: no writer thread");
    }
}

TEST(KeptAudio, ACreateFailureIsReported) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "dictations" / ".5-d5.ogg.part");  // a folder where the file goes
    auto w = KeepWriter::start(tmp.path(), "5-d5");
    auto r = w.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keep create: Is a directory");
}

// At its release the unfinished file takes the journal's id for its name; a writer that fails on a
// full disk (here a file size limit) leaves no unfinished file behind when the dictation ends.
TEST(KeptAudio, TheUnfinishedFileTakesTheJournalsIdAndGoesWhenTheWriterFailed) {
    TempDir tmp;
    {
        auto w = KeepWriter::start(tmp.path(), "18bcfe50000-d4");
        for (auto& c : chunks_of(3, 3200)) w.sender().send(KeepMessage{c, false});
        w.name_for("18bcfe56800-d4");
        EXPECT_EQ(w.part_path(), tmp.path() / "dictations" / ".18bcfe56800-d4.ogg.part");
        EXPECT_TRUE(fs::exists(w.part_path()));
        EXPECT_FALSE(fs::exists(tmp.path() / "dictations" / ".18bcfe50000-d4.ogg.part"));
        // These go into the same file under its new name: 3 + 7 chunks of 100 ms make the 1000 ms
        // checked below.
        for (auto& c : chunks_of(7, 3200)) w.sender().send(KeepMessage{c, false});
        auto kept = w.rename("18bcfe56800-d4");
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(kept->duration_ms, 1000u);
        EXPECT_EQ(played_samples(parse(read_bytes(kept->path))), 16000u);
    }
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // A write past the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write fails with EFBIG instead, and the writer can report it.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered, so it can be raised again. The pinned seven chunks
        // already make 2560 bytes, so twenty go past 2000.
        small.rlim_cur = 2000;  // the headers and a page or two
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto w = KeepWriter::start(tmp.path(), "18bcfe50001-d5");
        for (auto& c : chunks_of(20, 3200)) w.sender().send(KeepMessage{c, false});
        w.name_for("18bcfe56801-d5");
        auto kept = w.rename("18bcfe56801-d5");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Limit and handler hold for the whole process, so both are put back before the assertions
        // on the result, which may leave the test early.
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(kept);
        EXPECT_NE(kept.error().find("File too large"), std::string::npos) << kept.error();
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(tmp.path() / "dictations")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"18bcfe56800-d4.ogg"});
}
