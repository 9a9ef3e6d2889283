// Damaged imports that a reader of the tables alone would take for good ones: chunks on bytes that
// hold no sound (an M4A whose offsets are all 0), an index nested thousands deep, and tables that
// put packets on the wrong bytes; and the light check of AAC frames that tells the first and last.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "service/import/aac_packets.hpp"
#include "service/import/sound_track.hpp"
#include "tests/service/import/box_builder.hpp"

namespace mivo::service {
namespace {

using namespace testing;

SoundResult<SoundTrack> read(const Raw& file) {
    int fd = ::memfd_create("damaged", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        return std::unexpected(SoundTrackFailure::failed("no memory file"));
    return find_sound_track(SourceFile(fd));
}

Raw mp4_with(const std::function<void(Mp4Parts&)>& change) {
    Mp4Parts m;
    change(m);
    return build_mp4(m).bytes;
}

// The file with the 32-bit value at `at` changed by `change`.
Raw patched(Raw file, std::size_t at, const std::function<std::uint32_t(std::uint32_t)>& change) {
    std::uint32_t v = (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
                      (std::uint32_t{file[at + 2]} << 8) | file[at + 3];
    v = change(v);
    for (int i = 0; i < 4; ++i) file[at + i] = std::uint8_t(v >> (24 - 8 * i));
    return file;
}

// Where the payload of the first box of `type` lies in the file (searched by its type bytes).
std::size_t payload_at(const Raw& file, std::string_view type) {
    for (std::size_t i = 4; i + 4 <= file.size(); ++i)
        if (std::equal(type.begin(), type.end(), file.begin() + static_cast<std::ptrdiff_t>(i))) return i + 4;
    return 0;
}

Raw nested_udta(int depth) {
    Raw inner;
    for (int i = 0; i < depth; ++i) inner = cat({u32(std::uint32_t(inner.size() + 8)), txt("udta"), inner});
    return inner;
}

TEST(DamagedImports, AreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        Raw file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"20 000 user-data boxes nested in the index", mp4_with([](Mp4Parts& m) { m.extra_moov = nested_udta(20000); }),
         "boxes nested deeper than any real file's"},
        {"13 nested user-data boxes", mp4_with([](Mp4Parts& m) { m.extra_moov = nested_udta(13); }),
         "boxes nested deeper than any real file's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, SoundTrackFailure::Kind::Unreadable);
        EXPECT_EQ(r.error().text, c.text);
    }
}

// Tables that point packets at the wrong bytes, where the tables themselves hold together: the
// reader gives the chunks as the tables place them, and the copy's decoding judges them
// (sound_judge_test.cpp, on real files).
TEST(DamagedImports, MisplacedPacketsAreLeftToTheDecoder) {
    const Raw one_chunk = mp4_with([](Mp4Parts& m) { m.chunks = {{100, 120, 90, 110}}; });
    const Raw two_chunks = mp4_with([](Mp4Parts& m) {});
    const std::size_t stsz = payload_at(two_chunks, "stsz");
    const std::size_t one_stco = payload_at(one_chunk, "stco");
    struct Case {
        const char* name;
        Raw file;
        std::uint64_t first_offset;  // where the tables place the first chunk (0: not looked at)
    };
    const std::vector<Case> cases = {
        {"an M4A whose chunk offset is 0", patched(one_chunk, one_stco + 8, [](std::uint32_t) { return 0; }), 0},
        {"two packet sizes swapped",
         patched(patched(two_chunks, stsz + 12 + 4 * 0, [](std::uint32_t) { return 120; }), stsz + 12 + 4 * 1,
                 [](std::uint32_t) { return 100; }),
         read(two_chunks)->chunks[0].offset},
        {"a decoder setup without its AudioSpecificConfig",
         mp4_with([](Mp4Parts& m) {
             m.sound.stsd = stsd_of(mp4a_v0(2, 44100, full("esds", 0, {Raw{0x03, 0x05, 0x00, 0x01, 0x00, 0x06, 0x01, 0x02}})));
         }),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file);
        ASSERT_TRUE(r) << r.error().text;
        if (c.first_offset) {
            EXPECT_EQ(r->chunks[0].offset, c.first_offset);
        }
    }
}

TEST(DamagedImports, RealFilesStillRead) {
    struct Case {
        const char* name;
        Raw file;
    };
    const std::vector<Case> cases = {
        {"the plain file", mp4_with([](Mp4Parts& m) {})},
        {"12 nested user-data boxes", mp4_with([](Mp4Parts& m) { m.extra_moov = nested_udta(12); })},
        {"chunks apart in the media data, in another order", mp4_with([](Mp4Parts& m) {
             m.gap = 33;
             m.file_order = {1, 0};
         })},
        {"the index first", mp4_with([](Mp4Parts& m) { m.moov_first = true; })},
        // A player reads the packets where the tables place them, whatever the box around them is called.
        {"the sound in a box that is not called media data",
         [] {
             Raw f = mp4_with([](Mp4Parts& m) {});
             const std::size_t at = payload_at(f, "mdat");
             f[at - 4] = 'f', f[at - 3] = 'r', f[at - 2] = 'e', f[at - 1] = 'e';
             return f;
         }()},
        // The index first, claiming the rest of the file (a size of 0, or of 2^32-1): it ends where
        // the media data begins inside it.
        {"the index first, of size 0", [] {
             Raw f = mp4_with([](Mp4Parts& m) { m.moov_first = true; });
             return patched(f, payload_at(f, "moov") - 8, [](std::uint32_t) { return 0; });
         }()},
        {"the index first, of 2^32-1 bytes", [] {
             Raw f = mp4_with([](Mp4Parts& m) { m.moov_first = true; });
             return patched(f, payload_at(f, "moov") - 8, [](std::uint32_t) { return 0xFFFFFFFFu; });
         }()},
        {"the index first, the media data smaller than its header", [] {
             Raw f = mp4_with([](Mp4Parts& m) { m.moov_first = true; });
             return patched(f, payload_at(f, "mdat") - 8, [](std::uint32_t) { return 7; });
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file);
        EXPECT_TRUE(r) << r.error().text;
    }
}

// A file that interleaves a video track with the sound: before each sound chunk, a video chunk of
// `video_bytes` bytes (the filler bytes the builder puts there), with tables of its own.
Raw interleaved(std::uint32_t video_bytes) {
    const auto layout = [&](const Raw& video) {
        return mp4_with([&](Mp4Parts& m) {
            m.gap = video_bytes;
            m.before_sound_trak = video;
        });
    };
    // The chunks lie where they lie whatever the index holds: the index comes after them.
    const Raw plain = layout({});
    const std::size_t stco = payload_at(plain, "stco");
    Raw offsets, sizes;
    for (int k = 0; k < 2; ++k) {
        const std::size_t at = stco + 8 + 4 * static_cast<std::size_t>(k);
        const std::uint32_t sound = (std::uint32_t{plain[at]} << 24) | (std::uint32_t{plain[at + 1]} << 16) |
                                    (std::uint32_t{plain[at + 2]} << 8) | plain[at + 3];
        offsets = cat({offsets, u32(sound - video_bytes)});
        sizes = cat({sizes, u32(video_bytes)});
    }
    const Raw stbl = box("stbl", {full("stsd", 0, {u32(1), box("mp4v", {zeros(78)})}), stts_for(2),
                                  full("stsc", 0, {u32(1), u32(1), u32(1), u32(1)}),
                                  full("stsz", 0, {u32(0), u32(2), sizes}), full("stco", 0, {u32(2), offsets})});
    const Raw video = box("trak", {tkhd(1), box("mdia", {mdhd_v0(90000, 90000), hdlr("vide"), box("minf", {stbl})})});
    return layout(video);
}

// A size table that gives a packet more bytes than it has: the chunk then reaches into the next
// chunk. In a file of sound alone that is a sound chunk, and the chunks overlap: refused. In a video
// it is a chunk of pictures, whose bytes the copy would carry at the packet's end: the chunk is
// marked as ending apart from the next, for the judgement of the copy's decoding (the same as when
// the pictures' own table is damaged and their chunk runs into the sound's).
TEST(DamagedImports, APacketOneByteLongerRunsIntoTheNextChunk) {
    const Raw sound_only = mp4_with([](Mp4Parts& m) {});
    const Raw video = interleaved(40);
    auto plain = read(video);
    ASSERT_TRUE(plain) << plain.error().text;
    for (const SoundChunk& c : plain->chunks) EXPECT_FALSE(c.ends_apart);
    // The last packet of the first chunk: its last byte is then the next chunk's first, which a
    // look at how the packet ends does not tell from a frame's end.
    auto longer = [](const Raw& f) {
        // The sound track's size table: the last one in the file (the video track's comes first).
        std::size_t at = 0;
        for (std::size_t i = 4; i + 4 <= f.size(); ++i)
            if (std::equal(f.begin() + static_cast<std::ptrdiff_t>(i), f.begin() + static_cast<std::ptrdiff_t>(i + 4), "stsz")) at = i + 4;
        return patched(f, at + 12 + 4 * 2, [](std::uint32_t v) { return v + 1; });
    };
    auto alone = read(longer(sound_only));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().text, "a chunk that overlaps another");
    auto beside = read(longer(video));
    ASSERT_TRUE(beside) << beside.error().text;
    ASSERT_EQ(beside->chunks.size(), 2u);
    EXPECT_TRUE(beside->chunks[0].ends_apart);
    EXPECT_FALSE(beside->chunks[1].ends_apart);  // the last chunk in the file
    // Another track whose tables are damaged is no reason to refuse the sound.
    Raw broken = video;
    const std::size_t video_stco = payload_at(broken, "stco");  // the video track's comes first
    broken = patched(broken, video_stco + 4, [](std::uint32_t) { return 0xFFFFFFFFu; });
    EXPECT_TRUE(read(broken));
}

// What a player takes, the import takes, where the sound track's tables and bytes are whole: the
// tracks' chunks are what the whole file gives, and the copy reads back with the same packets.
TEST(DamagedImports, WholeSoundTablesAreTakenWhateverElseIsDamaged) {
    const Raw plain = mp4_with([](Mp4Parts& m) { m.extra_moov = box("udta", {box("meta", {zeros(40)})}); });
    const std::size_t stsc = payload_at(plain, "stsc");
    const std::size_t stsz = payload_at(plain, "stsz");
    const std::size_t mdia = payload_at(plain, "mdia");
    const std::size_t udta = payload_at(plain, "udta");
    struct Case {
        const char* name;
        Raw file;
    };
    const std::vector<Case> cases = {
        {"the index last, cut by one byte", Raw(plain.begin(), plain.end() - 1)},
        {"the index last, cut inside its user data", Raw(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(udta + 12))},
        {"a media box one byte longer than its track",
         patched(plain, mdia - 8, [](std::uint32_t v) { return v + 1; })},
        {"a media box of 2^32-1 bytes", patched(plain, mdia - 8, [](std::uint32_t) { return 0xFFFFFFFFu; })},
        {"user data smaller than its header", patched(plain, udta - 8, [](std::uint32_t) { return 7; })},
        {"a sample count beyond the sizes the table holds", patched(plain, stsz + 8, [](std::uint32_t v) { return v + 3; })},
    };
    const auto want = read(plain);
    ASSERT_TRUE(want) << want.error().text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file);
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_EQ(r->chunks.size(), want->chunks.size());
        for (std::size_t i = 0; i < want->chunks.size(); ++i) {
            EXPECT_EQ(r->chunks[i].offset, want->chunks[i].offset);
            EXPECT_EQ(r->chunks[i].bytes, want->chunks[i].bytes);
            EXPECT_EQ(r->chunks[i].packets, want->chunks[i].packets);
        }
        // The copy's sizes are the packets the chunks hold, not the count the damaged table claims.
        EXPECT_EQ(r->sizes, want->sizes);
    }

    // Where the damage reaches the sound track's own tables, the file is refused as before.
    const std::size_t stco = payload_at(plain, "stco");
    const std::vector<std::pair<const char*, Raw>> refused = {
        {"the index cut inside the chunk offsets", Raw(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(stco + 10))},
        {"the chunk map counting samples the size table does not size",
         patched(patched(plain, stsz + 8, [](std::uint32_t v) { return v + 3; }), stsc + 12,
                 [](std::uint32_t v) { return v + 1; })},
    };
    for (const auto& [name, file] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read(file));
    }
}

AacSetup stereo_lc() { return *read_aac_config(std::vector<std::uint8_t>{0x12, 0x10}); }

TEST(AacFrames, TheSetupIsReadFromTheAudioSpecificConfig) {
    const AacSetup s = stereo_lc();
    EXPECT_EQ(s.object_type, 2);
    EXPECT_FALSE(s.sbr);
    EXPECT_EQ(s.rate_index, 4);
    EXPECT_EQ(s.channels, 2);
    // HE-AAC at 24 kHz (48 kHz with SBR), stereo: the core is LC at the core's rate.
    auto h = read_aac_config(std::vector<std::uint8_t>{0x2B, 0x11, 0x88});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->object_type, 2);
    EXPECT_TRUE(h->sbr);
    EXPECT_EQ(h->rate_index, 6);
    EXPECT_EQ(h->channels, 2);
    // Cut short inside its fields.
    EXPECT_FALSE(read_aac_config(std::vector<std::uint8_t>{0x12}));
    EXPECT_FALSE(read_aac_config(std::vector<std::uint8_t>{0x2B, 0x11}));
}

TEST(AacFrames, BeginningsAndEnds) {
    const AacSetup stereo = stereo_lc();
    AacSetup mono = stereo;
    mono.channels = 1;
    AacSetup main_profile = stereo;
    main_profile.object_type = 1;
    struct Case {
        const char* name;
        Raw head;
        const AacSetup* setup;
        bool good;
        bool whole = true;  // the bytes are the whole packet (else only its first bytes)
    };
    const Case cases[] = {
        {"a channel pair", {0x20, 0x80, 0x00, 0x00}, &stereo, true},
        {"a channel pair with 49 bands, its first bytes", {0x20, 0x80, 0x0C, 0x40}, &stereo, true, false},
        {"the same bytes as a whole packet: its sections are missing", {0x20, 0x80, 0x0C, 0x40}, &stereo, false},
        {"sections that cover the 3 bands", {0x20, 0x80, 0x00, 0xC2, 0x2B, 0x08}, &stereo, true},
        {"a section past the 3 bands", {0x20, 0x80, 0x00, 0xC2, 0x40}, &stereo, false},
        {"the reserved code book", {0x20, 0x80, 0x00, 0xD8, 0x30}, &stereo, false},
        {"a channel pair with 50 bands at 44.1 kHz", {0x20, 0x80, 0x0C, 0x80}, &stereo, false},
        {"the reserved bit set", {0x20, 0x80, 0x80, 0x00}, &stereo, false},
        {"prediction in an LC frame", {0x20, 0x80, 0x00, 0x20}, &stereo, false},
        {"prediction in a Main frame, not looked into", {0x20, 0x80, 0x00, 0x20}, &main_profile, true},
        {"a common window with its reserved mid/side mask", {0x21, 0x00, 0x18}, &stereo, false},
        {"a common window, its first bytes", {0x21, 0x00, 0x08}, &stereo, true, false},
        {"a single channel where a pair belongs", {0x00, 0x80, 0x00, 0x00}, &stereo, false},
        {"a single channel", {0x00, 0x40, 0x00, 0x00}, &mono, true},
        {"a fill element, then the pair", {0xC3, 0x4A, 0x41, 0x00, 0x00, 0x00}, &stereo, true},
        {"a fill element, then a single channel", {0xC3, 0x4A, 0x01, 0x00, 0x00, 0x00}, &stereo, false},
        {"the END element alone", {0xE0, 0x00}, &stereo, true},
        {"the END element, then bytes", {0xFC, 0x35, 0x2C, 0x2E}, &stereo, false},
        {"the END element first in a packet's first bytes", {0xE0, 0x00}, &stereo, false, false},
        {"cut short", {0x20}, &stereo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packet_starts_well(c.head, *c.setup, c.whole), c.good);
    }
    const std::pair<Raw, bool> ends[] = {
        {{0x12, 0xE0}, true},              // END, then five zero bits
        {{0x12, 0x07}, true},              // END at the byte's end
        {{0x01, 0xC0}, true},              // END across two bytes
        {{0x12, 0xE0, 0x00, 0x00}, true},  // zero bytes after the frame are passed over
        {{0x12, 0xC0}, false},             // two bits set where END has three
        {{0x12, 0x00}, false},             // ...0001 0010 and a zero byte
        {{0x00, 0x00}, false},
    };
    for (const auto& [tail, good] : ends) {
        EXPECT_EQ(packet_ends_well(tail), good) << int(tail[0]) << " " << int(tail[1]);
    }
}

}  // namespace
}  // namespace mivo::service
