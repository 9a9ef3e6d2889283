// How long a picked sound file plays: files of a known length made by ffmpeg in every format the
// import offers (and the variants that change where the length is written); sound whose length
// cannot be told, which must give none rather than a made-up figure; and files whose own headers
// show no sound Mivo can read, whatever they are named, which are refused with the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "service/import/sound_length.hpp"
#include "tests/service/import/box_builder.hpp"

namespace mivo::service {
namespace {

namespace fs = std::filesystem;

// Runs ffmpeg without a shell, its standard output into `out` when one is named; the exit status.
int ffmpeg(const std::vector<std::string>& args, const fs::path& out = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!out.empty()) {
            FILE* f = std::fopen(out.c_str(), "w");
            if (!f) ::_exit(126);
            ::dup2(::fileno(f), 1);
        }
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("ffmpeg", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class SoundLength : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-length-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

constexpr const char* kFive = "sine=frequency=440:duration=5:sample_rate=44100";

TEST_F(SoundLength, EveryImportedFormatTellsItsLength) {
    struct Row {
        const char* name;
        std::vector<std::string> args;  // after the input; the output file is added
        const char* where;              // where this variant writes its length
    } rows[] = {
        {"talk.m4a", {"-c:a", "aac", "-b:a", "64k"}, "the sound track's media duration"},
        {"cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "LAME's Info frame"},
        {"vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}, "the Xing frame"},
        {"bare.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"},
         "nothing: the bit rate over the bytes"},
        {"tagged.mp3",
         {"-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0", "-metadata", "title=A long talk", "-write_id3v1", "1"},
         "the bit rate, after an ID3v2 tag and before an ID3v1 one"},
        {"mpeg2.mp3", {"-ar", "22050", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k"}, "an MPEG-2 mono Info frame"},
        {"talk.wav", {"-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le"}, "the data chunk"},
        {"talk.flac", {"-c:a", "flac"}, "STREAMINFO"},
        {"talk.ogg", {"-c:a", "libvorbis"}, "the last page, at Vorbis's rate"},
        {"talk.opus", {"-c:a", "libopus"}, "the last page, less the pre-skip"},
        {"flac.oga", {"-c:a", "flac", "-f", "ogg"}, "the last page, at FLAC's rate"},
        {"talk.aac", {"-c:a", "aac", "-f", "adts"}, "ADTS frames counted"},
        {"talk.webm", {"-c:a", "libopus"}, "the segment's Duration"},
    };
    // One ffmpeg makes every file from the same 5 s of sound.
    std::vector<std::string> args = {kFive};
    for (const auto& r : rows) {
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back((dir_ / r.name).string());
    }
    ASSERT_EQ(ffmpeg(args), 0) << "ffmpeg could not make the files";
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " (" + r.where + ")");
        auto sec = sound_length_sec(dir_ / r.name);
        ASSERT_TRUE(sec && *sec) << (sec ? "no length" : sec.error().text);
        // Encoders add a frame or two of delay and padding; 5 s is what the person hears.
        EXPECT_NEAR(**sec, 5.0, 0.08);
    }
}

TEST_F(SoundLength, SoundWhoseLengthCannotBeToldIsNone) {
    // Written to a pipe, WAV leaves its sizes at all ones (the rest of the file counts) and WebM
    // writes no Duration at all (nothing to tell).
    ASSERT_EQ(ffmpeg({kFive, "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"}, dir_ / "piped.wav"), 0);
    ASSERT_EQ(ffmpeg({kFive, "-c:a", "libopus", "-f", "webm", "pipe:1"}, dir_ / "live.webm"), 0);
    ASSERT_EQ(ffmpeg({kFive, "-c:a", "libvorbis", (dir_ / "whole.ogg").string()}), 0);
    auto piped = sound_length_sec(dir_ / "piped.wav");
    ASSERT_TRUE(piped && *piped);
    EXPECT_NEAR(**piped, 5.0, 0.01);
    // A WAV whose data size was left at 0 while it was written: the rest of the file counts too.
    std::string unsized = slurp(dir_ / "piped.wav");
    const auto data = unsized.find("data");
    ASSERT_NE(data, std::string::npos);
    std::memset(unsized.data() + data + 4, 0, 4);
    put(dir_ / "unsized.wav", unsized);
    auto zero = sound_length_sec(dir_ / "unsized.wav");
    ASSERT_TRUE(zero && *zero);
    EXPECT_NEAR(**zero, 5.0, 0.01);

    // An Ogg file cut off in the middle of a page: as long as its last whole page.
    const std::string ogg = slurp(dir_ / "whole.ogg");
    put(dir_ / "cut.ogg", ogg.substr(0, ogg.size() * 6 / 10));
    auto cut = sound_length_sec(dir_ / "cut.ogg");
    ASSERT_TRUE(cut && *cut);
    EXPECT_GT(**cut, 1.0);
    EXPECT_LT(**cut, 4.5);

    // Sound whose headers do not say how long it plays: importable, with no length.
    put(dir_ / "unknown-count.flac", std::string("fLaC\x80\0\0\x22", 8) + std::string("\x10\0\x10\0\0\0\0\0\0\0\x0A\xC4\x40\xF0\0\0\0\0", 18) + std::string(16, '\0'));
    for (const char* name : {"live.webm", "unknown-count.flac"}) {
        SCOPED_TRACE(name);
        auto sec = sound_length_sec(dir_ / name);
        ASSERT_TRUE(sec.has_value()) << sec.error().text;
        EXPECT_FALSE(sec->has_value());
    }
}

TEST_F(SoundLength, AFileWhoseHeadersShowNoSoundIsRefusedWhateverItsName) {
    using Kind = SoundTrackFailure::Kind;
    ASSERT_EQ(ffmpeg({kFive, "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"}, dir_ / "piped.wav"), 0);
    ASSERT_EQ(ffmpeg({kFive, "-c:a", "libopus", (dir_ / "whole.opus").string()}), 0);
    const std::string wav = slurp(dir_ / "piped.wav");
    std::string zero_rate = wav;
    std::memset(zero_rate.data() + 28, 0, 4);
    put(dir_ / "zero-rate.wav", zero_rate);
    put(dir_ / "head-only.wav", wav.substr(0, 30));
    put(dir_ / "no-data.wav", wav.substr(0, 44 - 8));
    // An Opus file of its first page only: the codec's header and no sound after it.
    const std::string opus = slurp(dir_ / "whole.opus");
    std::size_t first = 27 + std::uint8_t(opus[26]);
    for (int i = 0; i < std::uint8_t(opus[26]); ++i) first += std::uint8_t(opus[27 + i]);
    put(dir_ / "headers-only.opus", opus.substr(0, first));

    std::string noise(50 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& c : noise) c = char(random());
    noise[0] = 'x';  // random bytes that happen to begin like a frame header are another case
    put(dir_ / "garbage.m4a", noise);
    put(dir_ / "empty.wav", "hello\n");
    put(dir_ / "notes.txt", "not a sound file at all, though it is named like one");
    put(dir_ / "empty.mp3", "");
    put(dir_ / "tags-only.mp3", std::string("ID3\x04\0\0\0\0\0\x0A", 10) + std::string(10, '\0'));
    put(dir_ / "ftyp-only.m4a", std::string("\0\0\0\x10" "ftypM4A \0\0\0\0", 16));
    put(dir_ / "fake.flac", std::string("fLaC\x80\0\0\x22", 8) + std::string(34, '\0'));  // a rate of 0
    {
        // The bytes of an MP4 whose sample table says more packets than it lists, and one whose only
        // track is a video's, each named like a sound file.
        testing::Mp4Parts bad;
        bad.sound.stsz = testing::full("stsz", 0, {testing::u32(0), testing::u32(3), testing::u32(10), testing::u32(10)});
        const auto b = testing::build_mp4(bad).bytes;
        put(dir_ / "badstsz.m4a", std::string(b.begin(), b.end()));
        testing::Mp4Parts video;
        video.sound.handler = "vide";
        const auto v = testing::build_mp4(video).bytes;
        put(dir_ / "video-only.m4a", std::string(v.begin(), v.end()));
    }
    fs::create_directories(dir_ / "folder.wav");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.mp3").c_str(), 0600), 0);

    struct Row {
        const char* name;
        Kind kind;
        const char* text;  // the reason, where there is one
    } rows[] = {
        {"garbage.m4a", Kind::NoSound, ""},
        {"empty.wav", Kind::NoSound, ""},
        {"notes.txt", Kind::NoSound, ""},
        {"empty.mp3", Kind::NoSound, ""},
        {"tags-only.mp3", Kind::NoSound, ""},
        {"no-data.wav", Kind::NoSound, ""},
        {"headers-only.opus", Kind::NoSound, ""},
        {"video-only.m4a", Kind::NoSound, ""},
        {"badstsz.m4a", Kind::Unreadable, "a sample table shorter than its count"},
        {"ftyp-only.m4a", Kind::Unreadable, "no index (`moov`) in the file"},
        {"zero-rate.wav", Kind::Unreadable, "a WAV format of 0 bytes a second"},
        {"head-only.wav", Kind::Unreadable, "a WAV format chunk that is cut short"},
        {"fake.flac", Kind::Unreadable, "a FLAC stream at 0 samples a second"},
        {"folder.wav", Kind::Failed, "it is not a regular file"},
        {"pipe.mp3", Kind::Failed, "it is not a regular file"},  // a FIFO is not even waited on
        {"gone.ogg", Kind::Failed, "the file could not be opened (entity not found)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto sec = sound_length_sec(dir_ / r.name);
        ASSERT_FALSE(sec.has_value()) << (*sec ? std::to_string(**sec) : "no length");
        EXPECT_EQ(sec.error().kind, r.kind);
        EXPECT_EQ(sec.error().text, r.text);
    }
}

}  // namespace
}  // namespace mivo::service
