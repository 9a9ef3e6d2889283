// The sound-only copy: its exact layout, what it keeps of the source's index, where it is written
// first, and its sound packets compared with the source's by ffmpeg as an independent reader.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/import/sound_copy.hpp"
#include "tests/service/import/box_builder.hpp"

namespace mivo::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Raw slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Raw(std::istreambuf_iterator<char>(in), {});
}

// Runs a command without a shell, its output into `out`; gives the exit status.
int run(const std::vector<std::string>& argv, const fs::path& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::fopen(out.c_str(), "w");
        if (f) { ::dup2(::fileno(f), 1); ::dup2(::fileno(f), 2); }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the first box of `type` in a byte range and gives its whole bytes, or nothing.
Raw find_box(const Raw& range, std::string_view type) {
    std::size_t o = 0;
    while (o + 8 <= range.size()) {
        std::uint32_t size = (range[o] << 24) | (range[o + 1] << 16) | (range[o + 2] << 8) | range[o + 3];
        if (size < 8 || o + size > range.size()) return {};
        if (std::string_view(reinterpret_cast<const char*>(&range[o + 4]), 4) == type)
            return Raw(range.begin() + o, range.begin() + o + size);
        o += size;
    }
    return {};
}
Raw payload_of(const Raw& b) { return b.size() >= 8 ? Raw(b.begin() + 8, b.end()) : Raw{}; }
// Follows a path of box types from a range.
Raw dig(const Raw& range, std::initializer_list<std::string_view> path) {
    Raw cur = range;
    bool first = true;
    for (auto t : path) {
        cur = find_box(first ? cur : payload_of(cur), t);
        first = false;
        if (cur.empty()) return {};
    }
    return cur;
}

class SoundCopy : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-copy-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path put(const Raw& bytes, const std::string& name) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // The sound packets of a file as ffmpeg reads them, back to back.
    Raw packets_by_ffmpeg(const fs::path& file) {
        fs::path out = dir_ / (file.filename().string() + ".packets");
        fs::path log = dir_ / "ffmpeg.log";
        int rc = run({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-map", "0:a:0", "-c", "copy", "-f", "data",
                      out.string()},
                     log);
        EXPECT_EQ(rc, 0) << text_of(log);
        return slurp(out);
    }
    fs::path dir_;
};

TEST_F(SoundCopy, ThreeChunksGiveTheExactLayout) {
    Mp4Parts m;
    m.chunks = {{400, 600}, {2000}, {250, 250}};
    m.before_sound_trak = video_trak();
    m.extra_moov = box("udta", {box("name", {txt("meeting")})});
    m.sound.extra_trak = cat({box("tref", {box("chap", {u32(1)})}), box("edts", {full("elst", 0, {u32(0)})})});
    BuiltMp4 src = build_mp4(m);
    fs::path in = put(src.bytes, "in.mp4");
    fs::path dest = dir_ / "abc.m4a";
    put({1, 2, 3}, "abc.m4a");  // an existing file is replaced

    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    Raw out = slurp(dest);
    EXPECT_FALSE(fs::exists(dir_ / "abc.part"));
    EXPECT_EQ(r->bytes, out.size());
    EXPECT_DOUBLE_EQ(r->duration_sec, 1.0);

    const Raw ftyp = cat({u32(28), txt("ftyp"), txt("M4A "), u32(0), txt("M4A "), txt("mp42"), txt("isom")});
    ASSERT_GE(out.size(), 28u);
    EXPECT_EQ(Raw(out.begin(), out.begin() + 28), ftyp);
    Raw moov = find_box(Raw(out.begin() + 28, out.end()), "moov");
    ASSERT_FALSE(moov.empty());
    const std::uint64_t M = moov.size();
    EXPECT_EQ(out.size(), 28 + M + 8 + 3500);
    EXPECT_EQ(Raw(out.begin() + 28 + M, out.begin() + 28 + M + 8), cat({u32(3508), txt("mdat")}));
    EXPECT_EQ(Raw(out.begin() + 28 + M + 8, out.end()), src.sound);

    // The index keeps the movie header and the one track; the chunk table points into the copy.
    EXPECT_EQ(Raw(moov.begin() + 8, moov.begin() + 8 + mvhd().size()), mvhd());
    EXPECT_TRUE(find_box(payload_of(moov), "udta").empty());
    Raw trak = dig(moov, {"moov", "trak"});
    EXPECT_EQ(trak.size() + mvhd().size() + 8, moov.size()) << "only one track is kept";
    EXPECT_TRUE(find_box(payload_of(trak), "tref").empty());
    EXPECT_EQ(find_box(payload_of(trak), "tkhd"), tkhd(2));
    EXPECT_EQ(find_box(payload_of(trak), "edts"), box("edts", {full("elst", 0, {u32(0)})}));
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "mdhd"}), m.sound.mdhd);
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "hdlr"}), hdlr("soun"));
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "minf", "stbl", "stts"}), stts_for(5));
    // The three chunks lie back to back in the copy: they are one chunk of its five packets there,
    // whose sizes stay listed one by one as they differ.
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "minf", "stbl", "stco"}), full("stco", 0, {u32(1), u32(std::uint32_t(36 + M))}));
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsc"}), full("stsc", 0, {u32(1), u32(1), u32(5), u32(1)}));
    EXPECT_EQ(dig(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsz"}),
              full("stsz", 0, {u32(0), u32(5), u32(400), u32(600), u32(2000), u32(250), u32(250)}));

    EXPECT_EQ(packets_by_ffmpeg(dest), src.sound);
}

TEST_F(SoundCopy, PacketsMatchTheSourceForEveryLayout) {
    const Raw esds = aac_esds();
    struct Case {
        const char* name;
        std::function<void(Mp4Parts&)> change;
    };
    const std::vector<Case> cases = {
        {"plain version 0", [](Mp4Parts&) {}},
        {"version 1 with esds inside wave",
         [&](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v1(2, 44100, box("wave", {box("frma", {txt("mp4a")}), esds}))); }},
        {"version 2", [&](Mp4Parts& m) { m.sound.stsd = stsd_of(mp4a_v2(2, 44100.0, esds)); }},
        {"co64 offsets, index first", [](Mp4Parts& m) { m.sound.wide_offsets = true; m.moov_first = true; }},
        {"video before sound", [](Mp4Parts& m) { m.before_sound_trak = video_trak(); }},
        {"chunks apart", [](Mp4Parts& m) { m.gap = 11; }},
        {"chunks out of file order, two of them touching", [](Mp4Parts& m) { m.file_order = {2, 0, 1}; }},
        {"chunks out of file order and apart", [](Mp4Parts& m) { m.file_order = {1, 2, 0}; m.gap = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Parts m;
        m.chunks = {{300, 310, 320}, {330}, {340, 350}};
        c.change(m);
        BuiltMp4 src = build_mp4(m);
        fs::path in = put(src.bytes, "in.mov");
        fs::path dest = dir_ / "out.m4a";
        auto r = copy_sound_track(in.string(), dest.string());
        ASSERT_TRUE(r) << sound_track_error_text(r.error());
        EXPECT_EQ(packets_by_ffmpeg(dest), src.sound);
        EXPECT_EQ(dig(slurp(dest), {"moov", "trak", "mdia", "minf", "stbl", "stsd"}), stsd_of(mp4a_v0(2, 44100, esds)));
    }
}

// One chunk whose offset points past the file's end holds nothing to copy: a player passes over its
// packets, and so does the copy, its sizes and its times; the length lost goes too.
TEST_F(SoundCopy, AChunkPastTheEndIsLeftOutWithItsPacketsAndTimes) {
    Mp4Parts m;
    m.chunks = {{300, 310, 320}, {330}, {340, 350}};
    const BuiltMp4 plain = build_mp4(m);
    auto read = find_sound_track(put(plain.bytes, "plain.mp4").string());
    ASSERT_TRUE(read) << read.error().text;
    m.sound.offsets = full("stco", 0, {u32(3), u32(std::uint32_t(read->chunks[0].offset)), u32(0xFFFFFF00u), u32(std::uint32_t(read->chunks[2].offset))});
    const BuiltMp4 src = build_mp4(m);
    ASSERT_EQ(src.bytes.size(), plain.bytes.size());
    fs::path in = put(src.bytes, "in.mp4");
    fs::path dest = dir_ / "out.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    EXPECT_DOUBLE_EQ(r->duration_sec, 1.0 - 1024.0 / 44100);
    Raw kept(src.sound.begin(), src.sound.begin() + 930);
    kept.insert(kept.end(), src.sound.begin() + 930 + 330, src.sound.end());
    EXPECT_EQ(packets_by_ffmpeg(dest), kept);
    const Raw copy = slurp(dest);
    EXPECT_EQ(dig(copy, {"moov", "trak", "mdia", "minf", "stbl", "stsz"}),
              full("stsz", 0, {u32(0), u32(5), u32(300), u32(310), u32(320), u32(340), u32(350)}));
    EXPECT_EQ(dig(copy, {"moov", "trak", "mdia", "minf", "stbl", "stts"}), full("stts", 0, {u32(1), u32(5), u32(1024)}));
    EXPECT_EQ(dig(copy, {"moov", "trak", "mdia", "minf", "stbl", "stsc"}), full("stsc", 0, {u32(1), u32(1), u32(5), u32(1)}));
    // The copy's media header lasts as its packets do: read again, it is as long as the source's track.
    auto back = find_sound_track(dest.string());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->duration_sec, r->duration_sec);
}

// Where a chunk ended apart from the next chunk in the source (filler bytes between), the copy says
// where that end lies in the copy; chunks that touch, of the sound or of a video, and the file's
// last chunk, say nothing.
TEST_F(SoundCopy, ChunkEndsApartInTheSourceAreToldAtTheirPlaceInTheCopy) {
    struct Case {
        const char* name;
        std::function<void(Mp4Parts&)> change;
        std::vector<std::size_t> apart;  // chunks (in chunk order) that end apart
    };
    const std::vector<Case> cases = {
        {"back to back", [](Mp4Parts&) {}, {}},
        {"filler before every chunk", [](Mp4Parts& m) { m.gap = 5; }, {0, 1}},
        {"out of file order", [](Mp4Parts& m) { m.file_order = {1, 0, 2}; m.gap = 5; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Parts m;
        m.chunks = {{300, 310}, {320}, {330, 340}};
        c.change(m);
        fs::path in = put(build_mp4(m).bytes, "in.mp4");
        fs::path dest = dir_ / "out.m4a";
        auto r = copy_sound_track(in.string(), dest.string());
        ASSERT_TRUE(r) << sound_track_error_text(r.error());
        const Raw copy = slurp(dest);
        const std::uint64_t first = fs::file_size(dest) - (300 + 310 + 320 + 330 + 340);
        const std::uint64_t ends[] = {first + 610, first + 930, first + 1600};
        std::vector<std::uint64_t> want;
        for (std::size_t k : c.apart) want.push_back(ends[k]);
        EXPECT_EQ(r->ends_apart, want);
        EXPECT_FALSE(r->more_ends_apart);
    }
}

TEST_F(SoundCopy, RealVideoFromFfmpegPlaysAfterTheCopy) {
    fs::path in = dir_ / "video.mp4";
    fs::path log = dir_ / "make.log";
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                   "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:a", "aac", "-b:a", "64k",
                   "-c:v", "mpeg4", "-shortest", in.string()},
                  log),
              0)
        << text_of(log);
    fs::path dest = dir_ / "sound.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    EXPECT_NEAR(r->duration_sec, 2.0, 0.1);
    EXPECT_EQ(packets_by_ffmpeg(dest), packets_by_ffmpeg(in));
    // It decodes from start to end, and holds nothing but sound.
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-xerror", "-i", dest.string(), "-f", "null", "-"}, log), 0) << text_of(log);
    EXPECT_EQ(run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                   dest.string()},
                  log),
              0);
    EXPECT_EQ(text_of(log), "aac,audio\n");
}

TEST_F(SoundCopy, TheCopyLastsAsLongAsItsSoundNotAsTheVideo) {
    // A video of 3 s whose sound stops after 2 s: the copy holds the sound alone, and says so.
    fs::path in = dir_ / "video.mp4";
    fs::path log = dir_ / "make.log";
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                   "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-c:a", "aac", "-b:a", "64k",
                   "-c:v", "mpeg4", in.string()},
                  log),
              0)
        << text_of(log);
    auto probe = [&](const fs::path& file, const char* entries) {
        EXPECT_EQ(run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()}, log), 0)
            << text_of(log);
        return std::stod(text_of(log));
    };
    ASSERT_NEAR(probe(in, "format=duration"), 3.0, 0.05) << "the video lasts longer than its sound";
    fs::path dest = dir_ / "sound.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    const double sound = probe(dest, "stream=duration");
    EXPECT_NEAR(sound, 2.0, 0.1);
    EXPECT_NEAR(probe(dest, "format=duration"), sound, 0.001) << "the copy's movie lasts as long as its one track";
    EXPECT_NEAR(r->duration_sec, sound, 0.05);
}

TEST_F(SoundCopy, TheMovieHeaderTakesTheTracksLengthInEitherLayout) {
    // Version 0: duration at payload bytes 16 to 19; version 1: 24 to 31.
    const Raw v0 = full("mvhd", 0, {u32(1), u32(2), u32(600), u32(4800), zeros(80)});
    const Raw v1 = full("mvhd", 1, {u64(1), u64(2), u32(600), u64(4800), zeros(80)});
    EXPECT_EQ(movie_header_lasting(v0, 3502), (full("mvhd", 0, {u32(1), u32(2), u32(600), u32(3502), zeros(80)})));
    EXPECT_EQ(movie_header_lasting(v1, 3502), (full("mvhd", 1, {u64(1), u64(2), u32(600), u64(3502), zeros(80)})));
    EXPECT_EQ(movie_header_lasting(v0, 1ULL << 40), (full("mvhd", 0, {u32(1), u32(2), u32(600), u32(0xFFFFFFFF), zeros(80)})));
    const Raw short_box = full("mvhd", 0, {u32(1), u32(2)});
    EXPECT_EQ(movie_header_lasting(short_box, 3502), short_box) << "a header too short to hold a duration is left as it is";
}

TEST_F(SoundCopy, FailuresBecomeTheCommandTexts) {
    Mp4Parts frag;
    frag.after_all = box("moof", {});
    fs::path fragmented = put(build_mp4(frag).bytes, "frag.mp4");
    fs::path silent = put(box("moov", {mvhd(), video_trak()}), "silent.mp4");
    fs::path good = put(build_mp4(Mp4Parts{}).bytes, "good.mp4");
    struct Case {
        const char* name;
        fs::path source;
        fs::path dest;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"reader failure", fragmented, dir_ / "a.m4a", "unreadable: a fragmented file"},
        {"no sound", silent, dir_ / "b.m4a", "nosound"},
        {"folder that does not exist", good, dir_ / "missing" / "c.m4a", "failed: writing the sound out (entity not found)"},
        {"destination that is a folder", good, dir_ / "d.m4a", "failed: keeping the copy (uncategorized error)"},
    };
    fs::create_directories(dir_ / "d.m4a" / "inside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = copy_sound_track(c.source.string(), c.dest.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(sound_track_error_text(r.error()), c.text);
    }
    EXPECT_FALSE(fs::exists(dir_ / "a.m4a"));
    EXPECT_FALSE(fs::exists(dir_ / "a.part"));
    EXPECT_TRUE(fs::exists(dir_ / "d.part")) << "a copy that could not be moved stays under its temporary name";
}

// Copies `source` to `dest` in a child process that may not write past `limit` bytes into any file:
// with SIGXFSZ ignored, a write() past the limit fails with EFBIG, as one on a full disk fails with
// ENOSPC, at whatever point of the copy the limit falls. Gives the child's answer as text.
std::string copy_with_file_limit(const fs::path& source, const fs::path& dest, rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        std::string answer = "no limit";
        if (::setrlimit(RLIMIT_FSIZE, &rl) == 0) {
            auto r = copy_sound_track(source.string(), dest.string());
            answer = r ? "copied " + std::to_string(r->bytes) : sound_track_error_text(r.error());
        }
        const bool sent = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + answer;
    return answer;
}

TEST_F(SoundCopy, AFileSystemThatFillsUpMidCopyLeavesNothingBehind) {
    Mp4Parts m;
    m.chunks = {{30000, 30000}, {30000, 30000}, {30000}};
    const fs::path in = put(build_mp4(m).bytes, "in.mp4");
    // The size of a complete copy, from a copy without a limit.
    auto whole = copy_sound_track(in.string(), (dir_ / "whole.m4a").string());
    ASSERT_TRUE(whole);
    const rlim_t size = whole->bytes;
    ASSERT_GT(size, 150000u);

    struct Case {
        const char* name;
        rlim_t limit;
    };
    for (const Case& c : {Case{"inside the boxes before the sound", 20}, Case{"inside the first chunk", 20000},
                          Case{"inside the second chunk", 70000}, Case{"at the last byte", size - 1}}) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir_ / "copy.m4a";
        EXPECT_EQ(copy_with_file_limit(in, dest, c.limit), "failed: writing the sound out (file too large)");
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(dir_ / "copy.part"));
    }
    // The same limit with room for the whole copy lets it through, byte for byte.
    const fs::path dest = dir_ / "fits.m4a";
    EXPECT_EQ(copy_with_file_limit(in, dest, size), "copied " + std::to_string(size));
    EXPECT_FALSE(fs::exists(dir_ / "fits.part"));
    EXPECT_EQ(slurp(dest), slurp(dir_ / "whole.m4a"));
}

TEST_F(SoundCopy, AFullDiskIsToldAsSuchAndLeavesNothingBehind) {
    // The copy's temporary name leads to /dev/full, where every write fails with ENOSPC.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const fs::path in = put(build_mp4(Mp4Parts{}).bytes, "in.mp4");
    fs::create_symlink("/dev/full", dir_ / "copy.part");
    auto r = copy_sound_track(in.string(), (dir_ / "copy.m4a").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(sound_track_error_text(r.error()), "failed: writing the sound out (no storage space)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "copy.part")));
    EXPECT_FALSE(fs::exists(dir_ / "copy.m4a"));
}

// A source the reader took as a player takes it: a kept box that claimed more than its parent held
// gets a header that says what it holds, and sizes counted beyond their table become the packets
// the chunks hold; the copy's index is whole and ffmpeg reads the same packets from it.
TEST_F(SoundCopy, ADamagedIndexGivesAWholeOne) {
    Mp4Parts m;
    m.sound.extra_stbl = box("sgpd", {zeros(20)});
    BuiltMp4 src = build_mp4(m);
    Raw bytes = src.bytes;
    auto put32_at = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    auto find = [&](std::string_view type) {
        for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
            if (std::string_view(reinterpret_cast<const char*>(&bytes[i]), 4) == type) return i - 4;
        return std::size_t{0};
    };
    put32_at(find("sgpd"), 28 + 9);   // nine bytes more than the sample table holds
    put32_at(find("stsz") + 16, 9);   // nine packets counted, five sized
    fs::path in = put(bytes, "in.mp4");
    fs::path dest = dir_ / "copy.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    const Raw copy = slurp(dest);
    const Raw stbl = dig(copy, {"moov", "trak", "mdia", "minf", "stbl"});
    ASSERT_FALSE(stbl.empty());
    const Raw sgpd = find_box(payload_of(stbl), "sgpd");
    EXPECT_EQ(sgpd.size(), 28u);
    const Raw stsz = find_box(payload_of(stbl), "stsz");
    ASSERT_GE(stsz.size(), 20u);
    EXPECT_EQ(stsz[19], 5);
    EXPECT_EQ(packets_by_ffmpeg(dest), packets_by_ffmpeg(in));
}

TEST_F(SoundCopy, LayoutSwitchesAtTheirBounds) {
    struct Case {
        std::uint64_t total;
        bool wide;
        std::size_t mdat_header;
    };
    for (const Case& c : std::vector<Case>{{3500, false, 8},
                                           {2'147'483'647ULL, false, 8},
                                           {2'147'483'648ULL, true, 8},
                                           {4'294'967'287ULL, true, 8},
                                           {4'294'967'288ULL, true, 16}}) {
        SCOPED_TRACE(c.total);
        CopyLayout l = copy_layout(c.total);
        EXPECT_EQ(l.wide_offsets, c.wide);
        EXPECT_EQ(l.mdat_header, c.mdat_header);
    }
    // 64-bit offsets take the place of the source's 32-bit table.
    Mp4Parts m;
    fs::path in = put(build_mp4(m).bytes, "in.mp4");
    auto track = find_sound_track(in.string());
    ASSERT_TRUE(track);
    auto moov = build_movie_box(*track, 0x1'0000'0000ULL, true);  // the two chunks are one in the copy
    ASSERT_TRUE(moov);
    Raw stbl = dig(*moov, {"moov", "trak", "mdia", "minf", "stbl"});
    EXPECT_TRUE(find_box(payload_of(stbl), "stco").empty());
    EXPECT_EQ(find_box(payload_of(stbl), "co64"), full("co64", 0, {u32(1), u64(0x1'0000'0000ULL)}));
}

// Packets that all have one size of 1 byte stay listed one by one: as the table's one size, 1 would
// say that the sound is counted in bytes. The copy reads back.
TEST_F(SoundCopy, PacketsOfOneByteStayListed) {
    Mp4Parts m;
    m.chunks = {{1, 1}, {1}};
    fs::path in = put(build_mp4(m).bytes, "in.mp4");
    fs::path dest = dir_ / "out.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    EXPECT_EQ(dig(slurp(dest), {"moov", "trak", "mdia", "minf", "stbl", "stsz"}),
              full("stsz", 0, {u32(0), u32(3), u32(1), u32(1), u32(1)}));
    auto back = find_sound_track(dest.string());
    EXPECT_TRUE(back) << back.error().text;
}

TEST_F(SoundCopy, TinyPacketsAreListedOnceAsFfmpegListsThem) {
    // 60 000 packets of 4 bytes, each its own chunk in the source, and one chunk map run for each.
    Mp4Parts m;
    m.sound.stsd = stsd_of(mp4a_v0(1, 44100, aac_esds_mono()));
    m.every_packet = silent_mono_frame();
    m.chunks.assign(60000, {4});
    BuiltMp4 src = build_mp4(m);
    fs::path in = put(src.bytes, "tiny.mp4");
    fs::path dest = dir_ / "tiny.m4a";
    auto r = copy_sound_track(in.string(), dest.string());
    ASSERT_TRUE(r) << sound_track_error_text(r.error());
    const Raw out = slurp(dest);
    const Raw stbl = dig(out, {"moov", "trak", "mdia", "minf", "stbl"});
    EXPECT_EQ(find_box(payload_of(stbl), "stsz"), full("stsz", 0, {u32(4), u32(60000)}));
    EXPECT_EQ(find_box(payload_of(stbl), "stsc"), full("stsc", 0, {u32(1), u32(1), u32(60000), u32(1)}));
    EXPECT_EQ(find_box(payload_of(stbl), "stco").size(), 16u + 4u);
    EXPECT_EQ(packets_by_ffmpeg(dest), src.sound);

    // ffmpeg's own copy of the same track is no smaller.
    fs::path theirs = dir_ / "ffmpeg.m4a";
    fs::path log = dir_ / "remux.log";
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-i", in.string(), "-map", "0:a:0", "-c", "copy", theirs.string()}, log), 0)
        << text_of(log);
    EXPECT_LE(out.size(), fs::file_size(theirs));
    EXPECT_LT(out.size(), src.bytes.size() / 2);
    // And it decodes without a fault.
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-xerror", "-i", dest.string(), "-f", "null", "-"}, log), 0) << text_of(log);
    EXPECT_EQ(text_of(log), "");
}

}  // namespace
}  // namespace mivo::service
