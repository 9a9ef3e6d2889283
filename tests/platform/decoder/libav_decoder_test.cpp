// The libraries' decoder on files ffmpeg makes: what it reports of whole sound, of files that hold
// none, and of damage inside a frame, in a table and at the file's end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/decoder/linux/libav_decoder.hpp"
#include "service/import/sound_track.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::decoder {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Opened = DecodeReport::Opened;

Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs ffmpeg without a shell, quietly; true when it made its file.
bool ffmpeg(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> all = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
// Where the first sample size lies of the size table that sizes `packets` packets (any, when 0).
std::size_t first_size_at(const Bytes& b, std::uint32_t packets = 0) {
    for (std::size_t i = 4; i + 16 <= b.size(); ++i)
        if (b[i] == 's' && b[i + 1] == 't' && b[i + 2] == 's' && b[i + 3] == 'z' && (packets == 0 || be32(b, i + 12) == packets))
            return i + 16;
    return 0;
}

// Two seconds of mono AAC at 44.1 kHz in an M4A (one chunk) with the index last and one with the
// index first, a video whose sound chunks lie between its pictures' chunks, and a video without
// sound; made once for the suite.
class LibavDecoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir;
        const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "-b:a", "64k"};
        auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> a = tone;
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        ready_ = ffmpeg(with({path("tone.m4a")})) && ffmpeg(with({"-movflags", "+faststart", path("first.m4a")})) &&
                 ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=10:duration=4", "-c:a", "aac", "-b:a", "64k", "-c:v", "mpeg4",
                         path("video.mp4")}) &&
                 ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", path("silent.mp4")});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "ffmpeg could not make the files";
    }
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

    static inline test_support::TempDir* dir_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(LibavDecoder, WholeSoundDecodesWithoutAFault) {
    const DecodeReport r = decode_with_libav(path("tone.m4a"));
    ASSERT_EQ(r.opened, Opened::sound) << r.why;
    EXPECT_TRUE(r.container.starts_with("mov")) << r.container;
    EXPECT_EQ(r.codec, "aac");
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.channels, 1);
    ASSERT_GE(r.setup.size(), 2u);
    EXPECT_EQ(r.setup[0] >> 3, 2) << "AAC LC";
    EXPECT_GE(r.packets, 86u);
    EXPECT_EQ(r.failed_packets, 0u);
    EXPECT_EQ(r.cut_packets, 0u);
    EXPECT_EQ(r.container_complaints, 0u);
    EXPECT_EQ(r.said_count, 0u);
    EXPECT_FALSE(r.stopped);
    EXPECT_NEAR(double(r.samples), 2.0 * 44100, 1024);
}

TEST_F(LibavDecoder, FilesWithoutSoundSayWhy) {
    put(dir_->path() / "notes.m4a", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    fs::create_directories(dir_->path() / "folder.m4a");
    ASSERT_EQ(::mkfifo(path("pipe.m4a").c_str(), 0600), 0);
    struct Row {
        std::string file;
        Opened opened;
    } rows[] = {
        {"notes.m4a", Opened::not_media},
        {"gone.m4a", Opened::unreadable},
        {"folder.m4a", Opened::unreadable},
        {"pipe.m4a", Opened::unreadable},  // never waited on
        {"silent.mp4", Opened::no_sound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const DecodeReport r = decode_with_libav(path(row.file));
        EXPECT_EQ(r.opened, row.opened);
        EXPECT_FALSE(r.why.empty());
        EXPECT_EQ(r.packets, 0u);
    }
}

// Bytes overwritten inside one packet in the middle of a chunk: the decoder fails on it, and the
// report keeps its ends and says it touches the next packet. The table entry of the last packet of
// a video's first sound chunk made one byte short instead: that packet leaves a byte out before the
// pictures' chunk that follows.
TEST_F(LibavDecoder, AFailedPacketIsReportedWithItsEndsAndItsPlace) {
    const Bytes whole = slurp(path("tone.m4a"));
    auto track = service::find_sound_track(path("tone.m4a"));
    ASSERT_TRUE(track) << track.error().text;
    const service::SoundChunk& chunk = track->chunks[0];
    ASSERT_GE(chunk.packets, 4u);
    const std::size_t sizes = first_size_at(whole);
    ASSERT_GT(sizes, 0u);
    std::uint64_t at = chunk.offset;
    for (std::uint32_t k = 0; k < 2; ++k) at += be32(whole, sizes + 4 * k);
    const std::uint32_t size = be32(whole, sizes + 4 * 2);

    Bytes inside = whole;
    for (std::uint32_t i = size / 3; i < 2 * size / 3; ++i) inside[at + i] = 0xFF;
    put(dir_->path() / "inside.m4a", inside);
    const DecodeReport r = decode_with_libav(path("inside.m4a"));
    ASSERT_EQ(r.opened, Opened::sound);
    ASSERT_GE(r.failed_packets, 1u);
    ASSERT_FALSE(r.failed.empty());
    const FailedPacket& f = r.failed[0];
    EXPECT_EQ(f.index, 2u);
    EXPECT_EQ(f.pos, static_cast<std::int64_t>(at));
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.head, Bytes(inside.begin() + static_cast<std::ptrdiff_t>(at), inside.begin() + static_cast<std::ptrdiff_t>(at + std::min<std::size_t>(size, kHeadBytes))));
    EXPECT_EQ(f.tail, Bytes(inside.begin() + static_cast<std::ptrdiff_t>(at + size - kTailBytes), inside.begin() + static_cast<std::ptrdiff_t>(at + size)));
    ASSERT_TRUE(f.to_next);
    EXPECT_EQ(*f.to_next, 0);
    EXPECT_GE(r.said_count, 1u);
    EXPECT_EQ(r.container_complaints, 0u);
    EXPECT_FALSE(r.last_failed);

    // The same bytes overwritten in the track's last packet: the report says the last one failed.
    const std::size_t last_size_at = sizes + 4 * (r.packets - 1);
    const std::uint32_t last_size = be32(whole, last_size_at);
    Bytes at_end = whole;
    std::uint64_t last_at = track->chunks.back().offset;
    for (std::uint32_t k = 0; k + 1 < track->chunks.back().packets; ++k)
        last_at += be32(whole, last_size_at - 4 * (track->chunks.back().packets - 1 - k));
    for (std::uint32_t i = 0; i < last_size; ++i) at_end[last_at + i] = 0xFF;
    put(dir_->path() / "at_end.m4a", at_end);
    const DecodeReport e = decode_with_libav(path("at_end.m4a"));
    ASSERT_EQ(e.opened, Opened::sound);
    EXPECT_TRUE(e.last_failed) << e.failed_packets << " failed";

    auto video = service::find_sound_track(path("video.mp4"));
    ASSERT_TRUE(video) << video.error().text;
    ASSERT_GE(video->chunks.size(), 2u);
    std::uint32_t packets = 0;
    for (const auto& c : video->chunks) packets += c.packets;
    Bytes shorter = slurp(path("video.mp4"));
    const std::size_t video_sizes = first_size_at(shorter, packets);
    ASSERT_GT(video_sizes, 0u);
    const std::uint32_t last = video->chunks[0].packets - 1;
    put32(shorter, video_sizes + 4 * last, be32(shorter, video_sizes + 4 * last) - 1);
    put(dir_->path() / "shorter.mp4", shorter);
    const DecodeReport s = decode_with_libav(path("shorter.mp4"));
    ASSERT_EQ(s.opened, Opened::sound);
    auto cut = std::find_if(s.failed.begin(), s.failed.end(), [&](const FailedPacket& p) { return p.index == last; });
    ASSERT_NE(cut, s.failed.end()) << "the packet that lost its last byte does not decode";
    ASSERT_TRUE(cut->to_next);
    EXPECT_EQ(*cut->to_next, 1);
}

// With the index first, the last packet is the file's last bytes: a table that makes it one byte
// longer makes a packet the file ends before.
TEST_F(LibavDecoder, APacketTheFileEndsBeforeIsCountedAsCut) {
    Bytes b = slurp(path("first.m4a"));
    const std::size_t sizes = first_size_at(b);
    ASSERT_GT(sizes, 0u);
    const std::uint32_t count = be32(b, sizes - 4);
    put32(b, sizes + 4 * (count - 1), be32(b, sizes + 4 * (count - 1)) + 1);
    put(dir_->path() / "longer.m4a", b);
    const DecodeReport r = decode_with_libav(path("longer.m4a"));
    ASSERT_EQ(r.opened, Opened::sound);
    EXPECT_EQ(r.cut_packets, 1u);
    EXPECT_EQ(r.packets, count);
}

}  // namespace
}  // namespace mivo::decoder
