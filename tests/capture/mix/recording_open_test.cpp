#include "capture/mix/recording_open.hpp"

#include <gmock/gmock.h>
#include <opus.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/capture/encode/ogg_oracle.hpp"
#include "tests/codec/ogg_opus/full_disk_sink.hpp"

namespace mivo::mix {
namespace {

using capture::Half;

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("mivo-mix-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Two seconds: a 440 Hz tone on the microphone, silence from the meeting's sound.
void record_two_seconds(Mixer& m) {
    for (int k = 0; k < 200; ++k) {
        std::vector<float> mic(480), sys(480, 0.0f);
        for (int i = 0; i < 480; ++i) mic[i] = 0.3f * std::sin(2 * M_PI * 440 * (k * 480 + i) / 48000.0);
        push_half_audio(m, Half::mic, 50.0 + k * 0.01, mic);
        push_half_audio(m, Half::system, 50.0 + k * 0.01, sys);
    }
}

std::vector<std::int16_t> decode_with_opusdec(const fs::path& ogg, const fs::path& wav) {
    const std::string cmd = "opusdec --quiet --rate 48000 '" + ogg.string() + "' '" + wav.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return {};
    std::vector<std::int16_t> pcm((bytes.size() - 44) / 2);
    std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    return pcm;
}

TEST(RecordingOpen, MeetingFilePlaysBackWithTheMicrophoneLeft) {
    TempDir dir;
    const fs::path path = dir.path() / "meet.ogg";
    auto m = open_recording_writer(path);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(pieces_of(**m), nullptr);
    record_two_seconds(**m);
    note_written_max(**m);
    auto f = finish_recording(**m);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->path, path.string());
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 2.0);
    EXPECT_EQ(f->bytes, fs::file_size(path));
    EXPECT_GT(f->bytes, 95u);

    auto pcm = decode_with_opusdec(path, dir.path() / "out.wav");
    ASSERT_FALSE(pcm.empty()) << "opusdec could not read the file";
    EXPECT_EQ(pcm.size(), 2u * 96'000u) << "2 s of stereo";
    double left = 0, right = 0;
    for (std::size_t i = 9'600; i + 1 < pcm.size(); i += 2) {
        left += std::abs(pcm[i]);
        right += std::abs(pcm[i + 1]);
    }
    EXPECT_GT(left, 50 * right) << "the tone is on the left channel only";
}

TEST(RecordingOpen, AnExistingFileIsNeverEmptied) {
    TempDir dir;
    const fs::path path = dir.path() / "meet.ogg";
    { std::ofstream(path) << "keep me"; }
    auto m = open_recording_writer(path);
    EXPECT_FALSE(m);
    EXPECT_EQ(fs::file_size(path), 7u);
}

// A file that cannot be made says so, and whether the disk was full, before the system's own words.
TEST(RecordingOpen, AFileThatCannotBeMadeSaysWhatFailedAndWhetherTheDiskWasFull) {
    struct Case {
        std::string text, line;
    } cases[] = {
        {"No space left on device", "the disk is full: the recording's file could not be made (No space left on device)"},
        {"Disk quota exceeded", "the disk is full: the recording's file could not be made (Disk quota exceeded)"},
        {"piece 0: No space left on device",
         "the disk is full: the recording's file could not be made (piece 0: No space left on device)"},
        {"could not create the folder \"/d/recordings\": No space left on device",
         "the disk is full: the recording's file could not be made (could not create the folder \"/d/recordings\": No "
         "space left on device)"},
        {"Permission denied", "the recording's file could not be made: Permission denied"},
        {"No space left on device, said twice", "the recording's file could not be made: No space left on device, said twice"},
        {"no free piece name in a hundred tries", "the recording's file could not be made: no free piece name in a hundred tries"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_not_made_line(c.text), c.line) << c.text;

    TempDir dir;
    auto meeting = open_recording_writer(dir.path() / "no-such-folder" / "meet.ogg");
    ASSERT_FALSE(meeting);
    EXPECT_EQ(meeting.error(), "the recording's file could not be made: No such file or directory");
    { std::ofstream(dir.path() / "pieces") << "a file where the folder goes"; }
    auto day = open_recording(dir.path() / "pieces", 0, system_clock());
    ASSERT_FALSE(day);
    EXPECT_THAT(day.error(), ::testing::StartsWith("the recording's file could not be made: ")) << day.error();
}

TEST(RecordingOpen, AllDayPiecesSkipTakenNamesAndCloseTheLastPiece) {
    TempDir dir;
    const fs::path pieces = dir.path() / "pieces";
    fs::create_directories(pieces);
    { std::ofstream(pieces / "1.ogg") << "taken"; }
    auto m = open_recording(pieces, 1, system_clock());
    ASSERT_TRUE(m) << m.error();
    capture::Pieces* p = pieces_of(**m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->current, 2u);
    EXPECT_EQ((*m)->path, pieces / "2.ogg");
    record_two_seconds(**m);
    auto f = finish_recording(**m);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(p->closed.size(), 1u);
    EXPECT_EQ(p->closed[0].number, 2u);
    EXPECT_DOUBLE_EQ(p->closed[0].duration_sec, 2.0);
    EXPECT_EQ(f->bytes, fs::file_size(pieces / "2.ogg"));
}

// The samples of a piece file decoded from scratch, as the speech scan decodes it (every audio
// packet, no pre-skip): interleaved stereo.
std::vector<float> decode_piece_alone(const fs::path& piece) {
    std::ifstream in(piece, std::ios::binary);
    const capture::testing::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto read = capture::testing::read_with_libogg(bytes);
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
    std::vector<float> out, buf(2 * 5760);
    for (std::size_t k = 2; dec && k < read.packets.size(); ++k) {
        const auto& p = read.packets[k].bytes;
        const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), buf.data(), 5760, 0);
        if (n < 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
    }
    if (dec) opus_decoder_destroy(dec);
    return out;
}

TEST(RecordingOpen, ASilentPieceAfterALoudOneDecodesSilentFromItsFirstPacket) {
    // One-second pieces: loud noise on both halves for piece 0, exact silence for piece 1.
    TempDir dir;
    const fs::path pieces = dir.path() / "pieces";
    auto m = open_recording(pieces, 0, system_clock(), 48'000);
    ASSERT_TRUE(m) << m.error();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int k = 0; k < 200; ++k) {
        std::vector<float> mic(480), sys(480);
        for (int i = 0; i < 480; ++i) {
            mic[i] = k < 100 ? noise(rng) : 0.0f;
            sys[i] = k < 100 ? noise(rng) : 0.0f;
        }
        push_half_audio(**m, Half::mic, 50.0 + k * 0.01, mic);
        push_half_audio(**m, Half::system, 50.0 + k * 0.01, sys);
    }
    note_written_max(**m);
    ASSERT_TRUE(finish_recording(**m));
    ASSERT_GE(pieces_of(**m)->closed.size(), 2u);

    const std::vector<float> loud = decode_piece_alone(pieces / "0.ogg");
    const std::vector<float> silent = decode_piece_alone(pieces / "1.ogg");
    ASSERT_EQ(loud.size(), 2u * 48'000u);
    ASSERT_EQ(silent.size(), 2u * 48'000u);
    float loud_peak = 0.0f, first_peak = 0.0f;
    for (float x : loud) loud_peak = std::max(loud_peak, std::fabs(x));
    for (std::size_t i = 0; i < 2 * 960; ++i) first_peak = std::max(first_peak, std::fabs(silent[i]));
    EXPECT_GT(loud_peak, 0.3f);
    // The first 20 ms carry nothing of the piece before: below -70 dBFS, where a new encoder's first
    // packet of silence decodes near -76 dBFS (an encoder carried over from the loud piece left a burst
    // near -41 dBFS there).
    EXPECT_LT(first_peak, 3.2e-4f) << "peak " << 20 * std::log10(std::max(first_peak, 1e-12f)) << " dBFS";
}

// The stop's figures are the file's whatever the disk did before, also when the disk has room again
// after the stop read them (the stop's own files removed): the file holds the audio that
// fileDurationSec gives, and the gaps are what it lacks.
TEST(RecordingOpen, TheStopsFiguresAreTheFileAfterAnyHistoryOfAFullDisk) {
    struct Case {
        const char* what;
        double full_at;                // the disk refuses writes from here on …
        std::optional<double> room_at;  // … until here, when it has room for …
        std::size_t room_bytes;         // … this many bytes more (the file may fill it again)
        double stop_at;
    };
    // Ten seconds may wait for the disk (five minutes in the program), so that a long full disk
    // gives audio up within seconds of audio.
    constexpr std::uint64_t kBound = 10 * 48'000;
    const Case cases[] = {
        {"full until the stop", 2.0, std::nullopt, 0, 8.0},
        {"full past the bound, room again, filled again by the file, stopped full", 2.0, 15.0, 40'000, 18.0},
        {"full past the bound, then room for all of it", 2.0, 15.0, SIZE_MAX, 18.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        codec::testing::Disk disk;
        auto writer = capture::open_recording_stream(std::make_unique<codec::testing::FullDiskSink>(disk),
                                                     capture::kMeetingSerial);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->flush(0));  // the header pages, as a new meeting file has them
        writer->set_waiting_bound(kBound);
        auto m = create_mixer("/nonexistent/meet.ogg", std::move(*writer), std::nullopt);
        ASSERT_TRUE(m) << m.error();
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);  // Opus spends its whole rate on it
        const int packets = static_cast<int>(std::lround(c.stop_at / 0.01));
        for (int k = 0; k < packets; ++k) {
            const double t = k * 0.01;
            if (std::fabs(t - c.full_at) < 1e-6) disk.room = 0;
            if (c.room_at && std::fabs(t - *c.room_at) < 1e-6) disk.room = c.room_bytes;
            std::vector<float> mic(480), sys(480);
            for (int i = 0; i < 480; ++i) {
                mic[i] = noise(rng);
                sys[i] = noise(rng);
            }
            push_half_audio(**m, Half::mic, 50.0 + t, mic);
            push_half_audio(**m, Half::system, 50.0 + t, sys);
        }
        note_written_max(**m);
        auto f = finish_recording(**m);
        ASSERT_TRUE(f) << f.error();
        const double encoded = static_cast<double>((*m)->granule_total) / 48'000.0;
        // The stop is over: its own files go, and the disk has room again.
        if (disk.room != SIZE_MAX) disk.room += 64 * 1024;
        m->reset();

        const auto read = capture::testing::read_with_libogg(disk.bytes);
        EXPECT_EQ(read.skipped, 0);
        EXPECT_EQ(read.consumed, disk.bytes.size()) << "bytes after the last whole page";
        ASSERT_GE(read.pages.size(), 2u);
        const double in_file = static_cast<double>(read.pages.back().granule) / 48'000.0;
        EXPECT_DOUBLE_EQ(in_file, f->file_duration_sec) << "the file holds " << in_file << " s";
        // What the file lacks are the disk's gaps, none over another.
        double lacking = 0.0;
        for (const auto& g : f->gaps_at) lacking += g.second;
        EXPECT_NEAR(f->file_duration_sec + lacking, encoded, 1e-9);
    }
}

}  // namespace
}  // namespace mivo::mix
