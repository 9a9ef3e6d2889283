// The sound-track reader on files built box by box: which track it takes, how it rebuilds the
// description, the chunk list, and the exact failure for each kind of broken file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "service/import/sound_copy.hpp"
#include "service/import/sound_track.hpp"
#include "tests/service/import/box_builder.hpp"

namespace mivo::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Kind = SoundTrackFailure::Kind;

// Gives a test a directory of its own and turns bytes into a file there. The directory's name is
// made of the process id and the test's name, so cases that run side by side as separate processes
// do not write over one another.
class SoundTrackReader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-import-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that had the same process id may have left files behind, so the directory
        // is emptied before it is created.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The temporary stream is closed, and so flushed, at the end of its statement and before the
    // path is returned, so a reader that opens the path sees the whole file. A second call with
    // the same name replaces the first file's bytes, which the loops over cases below rely on.
    std::string put(const Raw& bytes, const std::string& name = "in.mp4") {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    SoundResult<SoundTrack> read(const Raw& bytes) { return find_sound_track(put(bytes)); }

    fs::path dir_;
};

// Lists a size for each packet: the first number, 0, says that the packets have no size in common,
// and the second is the count. {100, 120} gives 0, 2, 100, 120. An empty list gives count 0, which
// is still a complete table.
Raw stsz_sizes(std::initializer_list<std::uint32_t> sizes) {
    Raw r;
    for (auto s : sizes) r = cat({r, u32(s)});
    return full("stsz", 0, {u32(0), u32(std::uint32_t(sizes.size())), r});
}
// A run is the number of its first chunk, counted from 1, and the packets in a chunk; it holds
// until the next run's first chunk. {{1, 3}, {9, 50}} puts 3 packets in chunks 1 to 8 and 50 in a
// chunk from the ninth on. The last number, 1, points at the track's first description.
Raw stsc_runs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> runs) {
    Raw r;
    for (auto [first, per] : runs) r = cat({r, u32(first), u32(per), u32(1)});
    return full("stsc", 0, {u32(std::uint32_t(runs.size())), r});
}
// Offsets count from the start of the file, not from the start of the sound data, so a case that
// writes them by hand depends on where build_mp4 places its bytes.
Raw stco_at(std::initializer_list<std::uint32_t> offsets) {
    Raw r;
    for (auto o : offsets) r = cat({r, u32(o)});
    return full("stco", 0, {u32(std::uint32_t(offsets.size())), r});
}

// The file is a function rather than bytes, so it is built when its case has its turn. The text is
// compared whole; the cases of Kind::NoSound expect an empty one, because a file without sound is
// told by its kind alone.
struct FailureCase {
    const char* name;
    std::function<Raw()> file;
    Kind kind;
    std::string text;
};

// Builds the default file with one change made to its parts, so a failure can be put down to that
// change. Unchanged, the file reads well: five packets in two chunks, 100 + 120 + 90 = 310 bytes
// and 110 + 100 = 210 bytes, on a clock of 44100 with 1024 ticks to a packet. Numbers in the cases
// below start from these.
Raw with(std::function<void(Mp4Parts&)> change) {
    Mp4Parts m;
    change(m);
    return build_mp4(m).bytes;
}

TEST_F(SoundTrackReader, EachBrokenFileGivesItsOwnFailure) {
    // A complete entry with its decoder setup behind it, so the version is the one thing left to
    // object to. The shorter entry of version 3 in the table fails as a table that ends early
    // instead: the length is checked before the version.
    const Raw v3_entry = box("mp4a", {entry_head(3), u16(2), u16(16), zeros(4), u32(44100u << 16), aac_esds()});
    // Kind::NoSound stands for a file that gives no sound to copy, Kind::Unreadable for one that
    // contradicts itself. The line between them is fine for chunks: when they all start past the
    // end of the file there is no sound, but a chunk that starts inside the file and runs out of
    // it makes the file unreadable.
    const std::vector<FailureCase> cases = {
        {"file shorter than a header", [] { return Raw{0, 0, 0, 8, 'f'}; }, Kind::Unreadable,
         "no index (`moov`) in the file"},
        {"no index", [] { return box("free", {zeros(20)}); }, Kind::Unreadable, "no index (`moov`) in the file"},
        {"fragment after a good index", [] { return with([](Mp4Parts& m) { m.after_all = box("moof", {zeros(8)}); }); },
         Kind::Unreadable, "a fragmented file"},
        {"movie extends", [] { return with([](Mp4Parts& m) { m.extra_moov = box("mvex", {}); }); }, Kind::Unreadable,
         "a fragmented file"},
        // Past the last box a player reads nothing more: a box that runs past the end of the file,
        // one smaller than its header or a header the end cuts ends the file there, and here no
        // index came before.
        {"top box past the end", [] { return cat({box("ftyp", {zeros(8)}), u32(100), txt("mdat"), zeros(10)}); },
         Kind::Unreadable, "no index (`moov`) in the file"},
        {"top box smaller than its header", [] { return cat({u32(3), txt("free"), zeros(10)}); }, Kind::Unreadable,
         "no index (`moov`) in the file"},
        {"64-bit size whose end wraps", [] { return cat({u32(1), txt("mdat"), u64(~0ULL), zeros(8)}); },
         Kind::Unreadable, "no index (`moov`) in the file"},
        {"64-bit size below its header", [] { return cat({u32(1), txt("wide"), u64(15), zeros(8)}); },
         Kind::Unreadable, "no index (`moov`) in the file"},
        {"64-bit header cut by the end of the file", [] { return cat({u32(1), txt("mdat"), zeros(4)}); },
         Kind::Unreadable, "no index (`moov`) in the file"},
        // A type that is no name is said to be so: never a raw or escaped byte of the file in a text
        // that is kept, logged or reported.
        {"type inside the sound description that is no text",
         [] {
             return with([](Mp4Parts& m) {
                 // The entry's tail is a bare box header of 8 bytes that claims 500. Its type ends
                 // in a zero byte, so the text has to describe the box without quoting the type;
                 // the row with `esds` in the same place does quote it.
                 m.sound.stsd = stsd_of(mp4a_v0(2, 44100, cat({u32(500), Raw{'t', 't', 's', 0}})));
             });
         },
         Kind::Unreadable, "a box whose type is not printable claims more than it holds"},
        {"type inside the sound description of signs and digits",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v0(2, 44100, cat({u32(500), txt(".100")}))); }); },
         Kind::Unreadable, "a box whose type is not printable claims more than it holds"},
        {"named type inside the sound description",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v0(2, 44100, cat({u32(500), txt("esds")}))); }); },
         Kind::Unreadable, "the `esds` box claims more than it holds"},
        // Inside the index a box that claims more than its parent holds ends with its parent; here
        // the track holds nothing then, so there is no sound track.
        {"index child whose 64-bit size wraps",
         [] { return box("moov", {mvhd(), u32(1), txt("trak"), u64(~0ULL - 4)}); }, Kind::NoSound, ""},
        {"64-bit header cut inside the index", [] { return box("moov", {mvhd(), u32(1), txt("trak"), zeros(4)}); },
         Kind::NoSound, ""},
        {"no movie header", [] { return box("moov", {box("trak", {})}); }, Kind::Unreadable, "no movie header"},
        {"index without tracks", [] { return box("moov", {mvhd()}); }, Kind::NoSound, ""},
        {"only a video track", [] { return box("moov", {mvhd(), video_trak()}); }, Kind::NoSound, ""},
        {"sound track without media info, a good one after",
         [] {
             // The broken track comes first and a good one follows, and the read still fails: a
             // sound track without media info is not passed over. An AC-3 track ahead of the AAC
             // one is passed over, as TrackAndIndexChoice shows.
             return with([](Mp4Parts& m) {
                 SoundTrackParts broken;
                 broken.has_minf = false;
                 m.before_sound_trak = sound_trak(broken, {}, {}, {});
             });
         },
         Kind::Unreadable, "no media info"},
        {"no sample table",
         [] {
             // The handler already says sound and the media header is there, so the search gets as
             // far as the empty minf and stops at the missing stbl.
             return box("moov", {mvhd(), box("trak", {box("mdia", {mdhd_v0(1, 1), hdlr("soun"), box("minf", {})})})});
         },
         Kind::Unreadable, "no sample table"},
        {"no sample description",
         [] {
             // One step deeper than the case before: stbl is there but empty. The sizes, the chunk
             // map and the offsets are missing too, so the text also shows that the description is
             // looked for ahead of them.
             return box("moov", {mvhd(), box("trak", {box("mdia", {mdhd_v0(1, 1), hdlr("soun"),
                                                                   box("minf", {box("stbl", {})})})})});
         },
         Kind::Unreadable, "no sample description"},
        {"description count 0",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = full("stsd", 0, {u32(0), mp4a_v0(2, 44100, aac_esds())}); }); },
         Kind::Unreadable, "a sound track with more than one description"},
        {"description count 2",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = full("stsd", 0, {u32(2), mp4a_v0(2, 44100, aac_esds())}); }); },
         Kind::Unreadable, "a sound track with more than one description"},
        {"description without entries", [] { return with([](Mp4Parts& m) { m.sound.stsd = full("stsd", 0, {u32(1)}); }); },
         Kind::Unreadable, "a sound track with no description"},
        {"description of 7 bytes", [] { return with([](Mp4Parts& m) { m.sound.stsd = box("stsd", {zeros(7)}); }); },
         Kind::Unreadable, "a table ends early"},
        {"entry of version 3", [v3_entry] { return with([&](Mp4Parts& m) { m.sound.stsd = stsd_of(v3_entry); }); },
         Kind::Unreadable, "a sound description of version 3"},
        {"entry of version 3 with 20 bytes",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(box("mp4a", {entry_head(3), zeros(4)})); }); },
         Kind::Unreadable, "a table ends early"},
        {"version 2 with 65536 channels",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v2(65536, 48000.0, aac_esds())); }); },
         Kind::Unreadable, "a sound track with too many channels"},
        {"AAC without esds", [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v0(2, 44100, {})); }); },
         Kind::Unreadable, "an AAC track that does not say how to decode it"},
        {"wave without esds",
         [] { return with([](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v1(2, 44100, box("wave", {box("frma", {txt("mp4a")})}))); }); },
         Kind::Unreadable, "an AAC track that does not say how to decode it"},
        {"no sample sizes", [] { return with([](Mp4Parts& m) { m.sound.stsz = box("free", {}); }); }, Kind::Unreadable,
         "no sample sizes"},
        {"no chunk map", [] { return with([](Mp4Parts& m) { m.sound.stsc = box("free", {}); }); }, Kind::Unreadable,
         "no chunk map"},
        {"no chunk offsets", [] { return with([](Mp4Parts& m) { m.sound.offsets = box("free", {}); }); },
         Kind::Unreadable, "no chunk offsets"},
        {"sizes counted in bytes",
         [] { return with([](Mp4Parts& m) { m.sound.stsz = full("stsz", 0, {u32(1), u32(5)}); }); }, Kind::Unreadable,
         "sound counted in bytes rather than packets"},
        {"sample sizes short of their count",
         [] { return with([](Mp4Parts& m) { m.sound.stsz = full("stsz", 0, {u32(0), u32(3), u32(10), u32(10)}); }); },
         Kind::Unreadable, "a sample table shorter than its count"},
        {"sample count near 2^32 with a short table",
         [] { return with([](Mp4Parts& m) { m.sound.stsz = full("stsz", 0, {u32(0), u32(0xFFFFFFFF), u32(10)}); }); },
         Kind::Unreadable, "a sample table shorter than its count"},
        {"stsz of 11 bytes", [] { return with([](Mp4Parts& m) { m.sound.stsz = box("stsz", {zeros(11)}); }); },
         Kind::Unreadable, "a table ends early"},
        {"every packet of no bytes", [] { return with([](Mp4Parts& m) { m.sound.stsz = stsz_sizes({0, 0, 0, 0, 0}); }); },
         Kind::Unreadable, "a sound packet of no bytes"},
        {"one packet of no bytes", [] { return with([](Mp4Parts& m) { m.sound.stsz = stsz_sizes({100, 120, 0, 110, 100}); }); },
         Kind::Unreadable, "a sound packet of no bytes"},
        {"time table whose count is far beyond its bytes",
         [] { return with([](Mp4Parts& m) { m.sound.stts = full("stts", 0, {u32(0x7FFFFFFF), u32(5), u32(1024)}); }); },
         Kind::Unreadable, "a time table shorter than its count"},
        {"time table of 7 bytes", [] { return with([](Mp4Parts& m) { m.sound.stts = box("stts", {zeros(7)}); }); },
         Kind::Unreadable, "a table ends early"},
        {"co64 counting one chunk and holding none",
         [] { return with([](Mp4Parts& m) { m.sound.offsets = full("co64", 0, {u32(1), u32(0)}); }); },
         Kind::NoSound, ""},
        {"chunk map short of its count",
         [] { return with([](Mp4Parts& m) { m.sound.stsc = full("stsc", 0, {u32(2), u32(1), u32(3), u32(1)}); }); },
         Kind::Unreadable, "a chunk map shorter than its count"},
        {"chunk map 1, 3, 3", [] { return with([](Mp4Parts& m) { m.sound.stsc = stsc_runs({{1, 1}, {3, 1}, {3, 1}}); }); },
         Kind::Unreadable, "a chunk map out of order"},
        {"chunk map with first chunk 0", [] { return with([](Mp4Parts& m) { m.sound.stsc = stsc_runs({{0, 1}}); }); },
         Kind::Unreadable, "a chunk map out of order"},
        {"chunk map 2, 5", [] { return with([](Mp4Parts& m) { m.sound.stsc = stsc_runs({{2, 1}, {5, 1}}); }); },
         Kind::Unreadable, "a chunk map that does not start at the first chunk"},
        {"chunk map without runs", [] { return with([](Mp4Parts& m) { m.sound.stsc = stsc_runs({}); }); },
         Kind::Unreadable, "a chunk map that does not start at the first chunk"},
        {"more chunks than samples",
         [] {
             return with([](Mp4Parts& m) {
                 // Two packets at one to a chunk fill two chunks and leave nothing for the third.
                 // The offsets lie 10 bytes apart, just as long as the packets, so no overlap can
                 // be reported in place of the count.
                 m.sound.stsz = stsz_sizes({10, 10});
                 m.sound.stsc = stsc_runs({{1, 1}});
                 m.sound.offsets = stco_at({0, 10, 20});
             });
         },
         Kind::Unreadable, "more chunks than samples"},
        {"constant size, every packet in one chunk far larger than the file",
         [] {
             return with([](Mp4Parts& m) {
                 // A constant size needs no list, so the count cannot be checked against the bytes
                 // of the table. The one chunk then holds 4 x 4294967295 = 17179869180 bytes, a
                 // product that needs more than 32 bits. It starts at 0, inside the file, which
                 // makes it a broken chunk rather than an absent one.
                 m.sound.stsz = full("stsz", 0, {u32(4), u32(0xFFFFFFFF)});
                 m.sound.stsc = stsc_runs({{1, 0xFFFFFFFF}});
                 m.sound.offsets = stco_at({0});
             });
         },
         Kind::Unreadable, "a chunk that lies outside the file"},
        {"every chunk past the end",
         [] { return with([](Mp4Parts& m) { m.sound.offsets = stco_at({0xFFFFFE00, 0xFFFFFF00}); }); }, Kind::NoSound, ""},
        {"every co64 chunk past the end, one at the end of the 64-bit range",
         [] {
             return with([](Mp4Parts& m) {
                 // The second offset is 2^64 - 101 and its chunk holds 210 bytes, so offset plus
                 // size would wrap round to 109 and look like a place inside the file. The end has
                 // to be tested without that sum overflowing.
                 m.sound.offsets = full("co64", 0, {u32(2), u64(1ULL << 40), u64(~0ULL - 100)});
             });
         },
         Kind::NoSound, ""},
        {"two chunks over the same bytes",
         [] { return with([](Mp4Parts& m) { m.sound.offsets = stco_at({40, 100}); }); }, Kind::Unreadable,
         "a chunk that overlaps another"},
        {"two chunks over the same bytes, the later one first in the file",
         [] { return with([](Mp4Parts& m) { m.sound.offsets = stco_at({100, 40}); }); }, Kind::Unreadable,
         "a chunk that overlaps another"},
        {"out of order, the third chunk over the first",
         [] {
             return with([](Mp4Parts& m) {
                 m.chunks = {{10}, {10}, {10}};
                 // Chunk 1 covers bytes 100 to 109, chunk 2 bytes 60 to 69 and chunk 3 bytes 109
                 // to 118. Neighbours in the list do not touch. The shared byte 109 shows when
                 // chunks 1 and 3 are compared, so a check of a chunk against the one before it
                 // would miss it.
                 m.sound.offsets = stco_at({100, 60, 109});
             });
         },
         Kind::Unreadable, "a chunk that overlaps another"},
        {"no packets, no chunks",
         [] {
             return with([](Mp4Parts& m) {
                 // Both tables count 0 and agree with each other, so this is a track with nothing
                 // in it, not a broken one. The next case keeps the empty sizes but adds a chunk
                 // of two packets, and that contradiction is a failure.
                 m.sound.stsz = stsz_sizes({});
                 m.sound.offsets = stco_at({});
             });
         },
         Kind::NoSound, ""},
        {"no packets, a chunk that holds some",
         [] {
             return with([](Mp4Parts& m) {
                 m.sound.stsz = stsz_sizes({});
                 m.sound.stsc = stsc_runs({{1, 2}});
                 m.sound.offsets = stco_at({0});
             });
         },
         Kind::Unreadable, "more chunks than samples"},
        {"no media header", [] { return with([](Mp4Parts& m) { m.sound.mdhd = box("free", {}); }); },
         Kind::Unreadable, "no media header"},
        {"media clock of 0", [] { return with([](Mp4Parts& m) { m.sound.mdhd = mdhd_v0(0, 10); }); },
         Kind::Unreadable, "a sound track with no clock"},
        {"empty media header", [] { return with([](Mp4Parts& m) { m.sound.mdhd = box("mdhd", {}); }); },
         Kind::Unreadable, "a table ends early"},
        {"version 1 media header of 31 bytes",
         [] { return with([](Mp4Parts& m) { m.sound.mdhd = box("mdhd", {u8(1), zeros(30)}); }); }, Kind::Unreadable,
         "a table ends early"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file());
        // A file that reads well ends the whole test here, because a result that holds a value has
        // no error for the next two lines to look at. A wrong kind or text is noted, and the loop
        // goes on to the next case.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
}

// A type is put between backquotes when it reads as a name. The trailing space of `url ` belongs
// to the name and stays. A zero, a line break, the byte 0xA9, a leading dot or a backquote of its
// own leads to the wording without a type.
TEST(BoxNames, ATypeIsSaidOnlyWhenItIsAName) {
    const std::pair<BoxType, std::string> cases[] = {
        {{'m', 'o', 'o', 'v'}, "the `moov` box"},
        {{'u', 'r', 'l', ' '}, "the `url ` box"},
        {{'c', 'o', '6', '4'}, "the `co64` box"},
        {{'t', 't', 's', 0}, "a box whose type is not printable"},
        {{'.', '1', '0', '0'}, "a box whose type is not printable"},
        {{0xA9, 'n', 'a', 'm'}, "a box whose type is not printable"},
        {{'`', 'a', '\\', 'b'}, "a box whose type is not printable"},
        {{'s', 't', 's', 0x0A}, "a box whose type is not printable"},
    };
    for (const auto& [type, said] : cases) EXPECT_EQ(box_named(type), said);
}

TEST_F(SoundTrackReader, MissingFileIsNamedByItsClass) {
    // Calls the reader directly, since read() would create the file. The directory exists, so the
    // file itself is what is missing, and the exact comparison also shows that the path is not
    // part of the text.
    auto r = find_sound_track((dir_ / "absent.mp4").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(sound_track_error_text(r.error()), "unreadable: the video could not be opened (entity not found)");
}

TEST_F(SoundTrackReader, ChunksAreTheTrackChunksInOrder) {
    Mp4Parts m;
    // The third chunk holds no packets and the fourth a single one of 7 bytes, so the list must
    // keep a place for a chunk of no bytes instead of dropping it or joining it to its neighbour.
    m.chunks = {{100, 120, 90}, {110, 100}, {}, {7}};
    m.before_sound_trak = video_trak();  // never split beyond its handler
    BuiltMp4 built = build_mp4(m);
    auto r = read(built.bytes);
    ASSERT_TRUE(r) << r.error().text;
    const std::uint64_t data = 24 + 8;  // after ftyp and the mdat header
    ASSERT_EQ(r->chunks.size(), 4u);
    // With data at 32 the chunks start at 32, 342, 552 and 552. The empty chunk and the one after
    // it share an offset, which must not count as an overlap.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {data, 310}, {data + 310, 210}, {data + 520, 0}, {data + 520, 7}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r->chunks[i].offset, expected[i].first) << i;
        EXPECT_EQ(r->chunks[i].bytes, expected[i].second) << i;
    }
    // The length comes from the media header, not from adding up the packets: six packets of 1024
    // ticks at 44100 would make about 0.14 s.
    EXPECT_DOUBLE_EQ(r->duration_sec, 1.0);
    EXPECT_EQ(r->description, stsd_of(mp4a_v0(2, 44100, aac_esds())));
}

TEST_F(SoundTrackReader, ChunksInAnyFileOrderKeepTheirChunkOrder) {
    struct Case {
        const char* name;
        // Which chunk is laid down first, second and so on, counted from 0; empty means track
        // order. {3, 0, 1, 2} writes the last chunk ahead of the others, so its offset is the
        // lowest while it must stay last in the list.
        std::vector<std::size_t> file_order;
        // Filler bytes between chunks. With 0 the chunks touch, and touching must not be taken for
        // overlapping.
        std::uint32_t gap;
    };
    for (const Case& c : std::vector<Case>{{"back to back", {}, 0},
                                           {"with gaps", {}, 9},
                                           {"last chunk first, touching", {3, 0, 1, 2}, 0},
                                           {"reversed with gaps", {3, 2, 1, 0}, 5}}) {
        SCOPED_TRACE(c.name);
        Mp4Parts m;
        m.chunks = {{100, 120, 90}, {110}, {}, {7, 8}};
        m.file_order = c.file_order;
        m.gap = c.gap;
        BuiltMp4 built = build_mp4(m);
        auto r = read(built.bytes);
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_EQ(r->chunks.size(), 4u);
        const std::vector<std::uint64_t> sizes = {310, 110, 0, 15};
        // Joins the bytes the chunk list points at, in list order. When they equal built.sound,
        // offsets, sizes and order are right together, which the sizes 310, 110, 0 and 15 alone
        // would not show.
        Raw sound;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const SoundChunk& chunk = r->chunks[i];
            EXPECT_EQ(chunk.bytes, sizes[i]) << i;
            // Checked with ASSERT before the iterators are formed: a wrong offset then ends the
            // test instead of reading past the end of the buffer.
            ASSERT_LE(chunk.offset + chunk.bytes, built.bytes.size());
            sound.insert(sound.end(), built.bytes.begin() + chunk.offset, built.bytes.begin() + chunk.offset + chunk.bytes);
        }
        EXPECT_EQ(sound, built.sound);
    }
}

// Entries are compared byte for byte, so the result has to be version 0 with the setup box
// directly inside; a wave box around it goes, along with the frma beside it. The rate has 16 bits
// before the point: 44100.5 gives 44100, while 96000 is above 65535 and is written as 0, like a
// negative rate or NaN. Channels have 16 bits too, so 65535 passes here and 65536 is a failure in
// the table above.
TEST_F(SoundTrackReader, DescriptionsAreRebuiltAsPlainVersionZero) {
    struct Case {
        const char* name;
        Raw entry;
        Raw expected;
    };
    const Raw esds = aac_esds();
    // An entry of version 0 or 1 of any type, as mp4a_v0 and mp4a_v1 lay them out.
    const auto entry_of = [](std::string_view type, int version, std::uint16_t channels, std::uint32_t rate, const Raw& tail) {
        if (version == 0) return box(type, {entry_head(0), u16(channels), u16(16), zeros(4), u32(rate << 16), tail});
        // Version 1 puts four more 32-bit numbers between the rate and the tail. The expected
        // entries are built with version 0, so a rebuild that carried these numbers over, or left
        // 0xFFFE in its place, would show.
        return box(type, {entry_head(1), u16(channels), u16(16), u16(0xFFFE), u16(0), u32(rate << 16), u32(1024), u32(0),
                          u32(4), u32(2), tail});
    };
    const Raw dops = box("dOps", {u8(0), u8(2), u16(312), u32(48000), u16(0), u8(0)});
    // The four bytes ahead of the zeros end in 34, the number of zeros that follow, so the block
    // inside the box has the length it states.
    const Raw dfla = full("dfLa", 0, {Raw{0x80, 0, 0, 34}, zeros(34)});
    const std::vector<Case> cases = {
        {"version 1 with esds inside wave", mp4a_v1(2, 48000, box("wave", {box("frma", {txt("mp4a")}), esds})),
         stsd_of(mp4a_v0(2, 48000, esds))},
        {"version 1 with esds directly", mp4a_v1(1, 22050, esds), stsd_of(mp4a_v0(1, 22050, esds))},
        {"version 2 at 48000.0", mp4a_v2(6, 48000.0, esds), stsd_of(mp4a_v0(6, 48000, esds))},
        {"version 2 at 44100.5 keeps the integer part", mp4a_v2(2, 44100.5, esds), stsd_of(mp4a_v0(2, 44100, esds))},
        {"version 2 at 96000.0 gives rate 0", mp4a_v2(2, 96000.0, esds), stsd_of(mp4a_v0(2, 0, esds))},
        {"version 2 at a negative rate gives 0", mp4a_v2(2, -8000.0, esds), stsd_of(mp4a_v0(2, 0, esds))},
        {"version 2 at NaN gives 0", mp4a_v2(2, std::nan(""), esds), stsd_of(mp4a_v0(2, 0, esds))},
        {"version 2 with 65535 channels", mp4a_v2(65535, 8000.0, esds), stsd_of(mp4a_v0(65535, 8000, esds))},
        // Another codec the decoder reads keeps its own entry type and the box that sets it up.
        {"Opus with its dOps", entry_of("Opus", 1, 2, 48000, dops), stsd_of(entry_of("Opus", 0, 2, 48000, dops))},
        {"FLAC with its dfLa inside wave", entry_of("fLaC", 1, 1, 44100, box("wave", {dfla})),
         stsd_of(entry_of("fLaC", 0, 1, 44100, dfla))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(with([&](Mp4Parts& m) { m.sound.stsd = stsd_of(c.entry); }));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->description, c.expected);
    }
}

TEST_F(SoundTrackReader, TrackAndIndexChoice) {
    struct Case {
        const char* name;
        std::function<Raw()> file;
        // Size of the first chunk in the track that should be taken, here 100 + 120 + 90 = 310. A
        // wrong choice shows as another size or as a read that fails.
        std::uint64_t first_chunk_bytes;
    };
    const std::vector<Case> cases = {
        {"an AC-3 sound track first, the AAC one second",
         [] {
             return with([](Mp4Parts& m) {
                 SoundTrackParts ac3;
                 // This track is complete and would give a first chunk of 1 byte at offset 0, so
                 // it is passed over for its codec and not for being broken.
                 ac3.stsd = stsd_of(box("ac-3", {entry_head(0), u16(2), u16(16), zeros(4), u32(48000u << 16)}));
                 m.before_sound_trak = sound_trak(ac3, stsz_sizes({1}), stsc_runs({{1, 1}}), stco_at({0}));
             });
         },
         310},
        {"two indexes: the last counts",
         [] {
             // The earlier index has a movie header and no tracks. If it counted, the read would
             // end in Kind::NoSound, as it does for an index without tracks.
             return with([](Mp4Parts& m) { m.before_moov = box("moov", {mvhd()}); });
         },
         310},
        {"stco and co64 both: stco counts",
         [] {
             // Read from co64, the two chunks would start at bytes 1 and 2 and overlap, so the
             // read would fail. That it succeeds, not the size 310, tells which table was used.
             return with([](Mp4Parts& m) { m.sound.extra_stbl = full("co64", 0, {u32(2), u64(1), u64(2)}); });
         },
         310},
        {"chunk map 1, 9 for two chunks",
         [] { return with([](Mp4Parts& m) { m.sound.stsc = stsc_runs({{1, 3}, {9, 50}}); m.chunks = {{100, 120, 90}, {10, 10, 10}}; }); },
         310},
        {"64-bit box headers and co64 offsets, index first, no ftyp, trailing bytes",
         [] {
             return with([](Mp4Parts& m) {
                 m.sound.wide_offsets = true;
                 m.moov_first = true;
                 m.ftyp = false;
                 // A 64-bit header takes 16 bytes, so this box is 19 bytes long and the index
                 // behind it starts at an odd offset; nothing in the reader may count on boxes
                 // being aligned.
                 m.before_moov = box64("free", {zeros(3)});
                 // Seven bytes are fewer than the 8 of a box header, so the walk over the top
                 // boxes ends there, and the index found before still counts.
                 m.after_all = zeros(7);
             });
         },
         310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.file());
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_FALSE(r->chunks.empty());
        EXPECT_EQ(r->chunks[0].bytes, c.first_chunk_bytes);
    }
}

TEST_F(SoundTrackReader, MediaHeaderVersionOne) {
    auto r = read(with([](Mp4Parts& m) {
        // In version 1 the two times and the length take 64 bits, so the clock moves from byte 12
        // of the content to byte 20. Read as version 0, the clock would come out of the second
        // time's zeros and be 0, which is a failure of its own. Read right, 96000 / 48000 gives
        // 2.0 s.
        m.sound.mdhd = full("mdhd", 1, {u64(0), u64(0), u32(48000), u64(96000), u16(0), u16(0)});
    }));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_DOUBLE_EQ(r->duration_sec, 2.0);
}

// Tables that count more than they hold give what they hold, as a player takes it: the offsets the
// chunk table holds, the packets the chunks hold; the copy's sizes and times are those packets', and
// its length leaves out the time of the packets no chunk holds.
TEST_F(SoundTrackReader, TablesThatCountMoreThanTheyHoldGiveWhatTheyHold) {
    const BuiltMp4 plain = build_mp4({});
    auto at = read(plain.bytes);
    ASSERT_TRUE(at) << at.error().text;
    // The default file's offsets are used again in the changed files below. That holds because the
    // sound data lies ahead of the index there, so a table of another length does not move it.
    const std::uint32_t o0 = std::uint32_t(at->chunks[0].offset), o1 = std::uint32_t(at->chunks[1].offset);

    // The count says three and two offsets follow. Those two chunks hold the five packets between
    // them, so no packet is lost and the sizes stay those of the plain file.
    auto more_chunks = read(with([&](Mp4Parts& m) { m.sound.offsets = full("stco", 0, {u32(3), u32(o0), u32(o1)}); }));
    ASSERT_TRUE(more_chunks) << more_chunks.error().text;
    EXPECT_EQ(more_chunks->chunks.size(), 2u);
    EXPECT_EQ(more_chunks->sizes, at->sizes);
    EXPECT_TRUE(more_chunks->times.empty());  // the source's times fit its five packets

    // Three sizes, of which the chunks (one packet each) hold two.
    auto more_packets = read(with([&](Mp4Parts& m) {
        m.sound.stsz = stsz_sizes({100, 120, 90});
        m.sound.stsc = stsc_runs({{1, 1}});
        m.sound.offsets = stco_at({o0, o1});
    }));
    ASSERT_TRUE(more_packets) << more_packets.error().text;
    // The size table for the copy is written anew with the count 2; the 90 that no chunk holds is
    // gone from it.
    EXPECT_EQ(more_packets->sizes, full("stsz", 0, {u32(0), u32(2), u32(100), u32(120)}));
    EXPECT_EQ(more_packets->times, full("stts", 0, {u32(1), u32(2), u32(1024)}));  // of the five the times count
    // The source's time table counts five packets and two are kept, so three times 1024 / 44100 s
    // is taken off the header's 1.0 s, which leaves about 0.93 s. The three comes from the times,
    // not from the single size that was dropped.
    EXPECT_DOUBLE_EQ(more_packets->duration_sec, 1.0 - 3 * 1024.0 / 44100);
}

TEST_F(SoundTrackReader, ChunkEndingAtTheFileEndIsInsideOneByteMoreIsNot) {
    Mp4Parts m;
    m.moov_first = true;  // the last chunk ends the file
    BuiltMp4 built = build_mp4(m);
    EXPECT_TRUE(read(built.bytes));
    // The same file with every chunk moved one byte on: the last one now reaches past the end.
    auto r = read(with([&](Mp4Parts& p) {
        p.moov_first = true;
        // The chunks hold 310 + 210 = 520 bytes at the end of the file, so their starts move from
        // size - 520 and size - 210 to one byte later. Both move, which keeps them from
        // overlapping. The table keeps two entries, so the file keeps its size and the numbers
        // stay valid.
        p.sound.offsets = stco_at({std::uint32_t(built.bytes.size() - 520 + 1), std::uint32_t(built.bytes.size() - 210 + 1)});
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "a chunk that lies outside the file");
}

TEST_F(SoundTrackReader, IndexCapIsExact) {
    // A sparse file in memory: only the box header is written, the payload is zeros that the reader
    // must either refuse unread or read whole.
    for (std::uint64_t payload : {kMaxIndexBytes, kMaxIndexBytes + 1}) {
        SCOPED_TRACE(payload);
        int fd = ::memfd_create("index", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The size in a header counts the header itself, hence payload + 8. The field has 32 bits,
        // so the cap must stay below 2^32 - 9 for this header to be right in both rounds.
        Raw head = cat({u32(std::uint32_t(payload + 8)), txt("moov")});
        ASSERT_EQ(::write(fd, head.data(), head.size()), 8);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(payload + 8)), 0);
        // The reader is given the open descriptor, because a memfd file has no name in dir_ that
        // could be passed as a path.
        auto r = find_sound_track(SourceFile(fd));
        ASSERT_FALSE(r);
        // Read whole: zeros make one box that runs to the end and holds no movie header.
        EXPECT_EQ(r.error().text, payload == kMaxIndexBytes ? "no movie header" : "the index is larger than any recording's");
    }
}

}  // namespace
}  // namespace mivo::service
