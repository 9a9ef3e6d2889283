// The judgement of what a decoder made of an import, on reports made by hand: what is no sound,
// what is damage around the sound or in its tables, and what is damage inside frames that is taken;
// and a video's road: its copy judged, and deleted when refused.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/decoder/linux/libav_decoder.hpp"
#include "service/import/sound_judge.hpp"
#include "tests/service/import/box_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::service {
namespace {

using decoder::DecodeReport;
using decoder::FailedPacket;
using Kind = SoundTrackFailure::Kind;
namespace fs = std::filesystem;

constexpr const char* kMp4 = "mov,mp4,m4a,3gp,3g2,mj2";
// AudioSpecificConfig of AAC LC, 44.1 kHz, stereo: the setup of box_builder's frames.
const std::vector<std::uint8_t> kStereoLc = {0x12, 0x10};

// 100 packets of AAC in an MP4, 102 400 samples at 44.1 kHz, all decoded.
DecodeReport decoded() {
    DecodeReport r;
    r.opened = DecodeReport::Opened::sound;
    r.container = kMp4;
    r.codec = "aac";
    r.setup = kStereoLc;
    r.rate = 44100;
    r.channels = 2;
    r.packets = 100;
    r.samples = 102400;
    return r;
}

// A failed packet whose bytes are a frame of box_builder's stereo setup.
FailedPacket failed_frame(std::uint64_t index, std::optional<std::int64_t> to_next = 0) {
    std::uint32_t counter = 0;
    const testing::Raw frame = testing::aac_frame(200, counter);
    FailedPacket p;
    p.index = index;
    p.pos = 1000 + 200 * static_cast<std::int64_t>(index);
    p.size = frame.size();
    p.head.assign(frame.begin(), frame.begin() + decoder::kHeadBytes);
    p.tail.assign(frame.end() - decoder::kTailBytes, frame.end());
    p.to_next = to_next;
    return p;
}

DecodeReport with_failures(std::vector<FailedPacket> failed) {
    DecodeReport r = decoded();
    r.failed_packets = failed.size();
    r.failed = std::move(failed);
    return r;
}

TEST(SoundJudge, EachReportGetsItsVerdict) {
    struct Row {
        const char* what;
        DecodeReport report;
        std::optional<Kind> refused;  // none: taken
        std::string text = {};
    };
    std::vector<Row> rows;
    auto add = [&](const char* what, DecodeReport r, std::optional<Kind> refused, std::string text = {}) {
        rows.push_back({what, std::move(r), refused, std::move(text)});
    };
    {
        DecodeReport r;
        r.opened = DecodeReport::Opened::unreadable;
        r.why = "it is not a regular file";
        add("a file that could not be read", r, Kind::Failed, "it is not a regular file");
    }
    {
        DecodeReport r;
        r.opened = DecodeReport::Opened::not_media;
        add("no container", r, Kind::NoSound);
        r.opened = DecodeReport::Opened::no_sound;
        add("no sound stream", r, Kind::NoSound);
    }
    DecodeReport r = decoded();
    r.packets = 0;
    r.samples = 0;
    add("a sound stream without packets", r, Kind::NoSound);
    r = decoded();
    r.stopped = "Invalid data found when processing input";
    add("a container that stopped early", r, Kind::Unreadable, "its sound cannot be read to its end");
    r = decoded();
    r.container_complaints = 1;
    add("a container that complained", r, Kind::Unreadable, "the file's index does not match its sound");
    r = decoded();
    r.cut_packets = 1;
    add("an MP4 packet the file ends before", r, Kind::Unreadable, "the file's index does not match its sound");
    r = decoded();
    r.container = "wav";
    r.codec = "pcm_s16le";
    r.cut_packets = 1;
    add("a WAV's last packet, as long as the file holds", r, std::nullopt);
    r.cut_packets = 6;
    add("a WAV of many short packets", r, Kind::Unreadable, "too much of its sound is damaged to decode");

    add("one frame damaged inside", with_failures({failed_frame(40)}), std::nullopt);
    add("five frames damaged inside, one packet in twenty",
        with_failures({failed_frame(1), failed_frame(20), failed_frame(40), failed_frame(60), failed_frame(80)}), std::nullopt);
    add("six frames damaged", with_failures({failed_frame(1), failed_frame(2), failed_frame(3), failed_frame(4), failed_frame(5), failed_frame(6)}),
        Kind::Unreadable, "too much of its sound is damaged to decode");
    {
        // The last packet has no next one to show where its table ends it: however its ends look,
        // one that fails is table damage in an MP4 (its size may cut the frame), not in ADTS.
        DecodeReport last = with_failures({failed_frame(99, std::nullopt)});
        last.last_failed = true;
        add("an MP4's last packet, with nothing after it", last, Kind::Unreadable,
            "sound packets that are not AAC frames where the tables place them");
        last.codec = "mp3";
        add("an MP4's last packet of another codec", last, Kind::Unreadable,
            "sound packets that do not decode where the tables place them");
        last.codec = "aac";
        last.container = "aac";
        add("an ADTS file's last frame damaged", last, std::nullopt);
        add("a frame before the last, with nothing after it", with_failures({failed_frame(98, std::nullopt)}), std::nullopt);
        DecodeReport opus = with_failures({failed_frame(40)});
        opus.codec = "opus";
        add("an MP4 packet of another codec damaged", opus, Kind::Unreadable,
            "sound packets that do not decode where the tables place them");
    }
    add("a packet that leaves a byte out before the next", with_failures({failed_frame(40, 1)}), Kind::Unreadable,
        "sound packets that are not AAC frames where the tables place them");
    add("a packet that runs into the next", with_failures({failed_frame(40, -3)}), Kind::Unreadable,
        "sound packets that are not AAC frames where the tables place them");
    {
        FailedPacket late = failed_frame(40);
        late.head.erase(late.head.begin());  // a packet that begins one byte into its frame
        add("a packet that does not begin as a frame", with_failures({late}), Kind::Unreadable,
            "sound packets that are not AAC frames where the tables place them");
        FailedPacket early = failed_frame(40);
        early.tail.back() = 0x5A;  // ends inside the frame
        add("a packet that does not end as a frame", with_failures({early}), Kind::Unreadable,
            "sound packets that are not AAC frames where the tables place them");
        DecodeReport adts = with_failures({late});
        adts.container = "aac";  // ADTS: every packet has a header of its own, its frames are not looked into
        add("an ADTS frame damaged", adts, std::nullopt);
        DecodeReport unset = with_failures({failed_frame(40)});
        unset.setup.clear();
        add("an MP4 frame damaged, with no setup to check it by", unset, Kind::Unreadable,
            "sound packets that are not AAC frames where the tables place them");
    }
    r = decoded();
    r.samples = 0;
    add("packets that decode to no sample", r, Kind::NoSound);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = judge_decoding(row.report);
        if (!row.refused) {
            ASSERT_TRUE(got) << sound_track_error_text(got.error());
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, *row.refused);
        EXPECT_EQ(got.error().text, row.text);
    }
    // The length is what decoded; a stream that tells no rate has none.
    EXPECT_EQ(*judge_decoding(decoded()), 102400.0 / 44100);
    DecodeReport no_rate = decoded();
    no_rate.rate = 0;
    EXPECT_EQ(*judge_decoding(no_rate), std::nullopt);
}

TEST(SoundJudge, TheLogSaysWhatTheDecoderSaid) {
    DecodeReport r = with_failures({failed_frame(3)});
    r.said = {"Number of bands (9) exceeds limit (8)."};
    r.said_count = 4;
    const std::string d = decoding_details(r);
    EXPECT_EQ(d, std::string(kMp4) + ", aac: 100 packets, 1 not decoded, 0 cut short, 102400 samples; the decoder said 4 "
                                     "times: \"Number of bands (9) exceeds limit (8).\"");
}

// A sound file is judged as it was while it was decoded, and the stamp of that file is what its upload
// must find: one that grows while it is decoded (still being written) is decoded again, and one that
// never holds still is refused.
TEST(SoundJudge, AFileThatChangesWhileItIsDecodedIsDecodedAgain) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "talk.aac";
    std::ofstream(file, std::ios::binary) << "first part";
    int decodes = 0;
    int grow_for = 0;  // how many decodes find the file growing under them
    auto decode = [&](const fs::path& f) {
        if (decodes++ < grow_for) std::ofstream(f, std::ios::binary | std::ios::app) << " and more";
        return decoded();
    };
    for (int growing : {0, 1, kMostJudgements - 1}) {
        SCOPED_TRACE(growing);
        decodes = 0;
        grow_for = growing;
        FileStamp judged_at;
        auto got = judge_sound_file(file, decode, &judged_at);
        ASSERT_TRUE(got) << sound_track_error_text(got.error());
        EXPECT_EQ(decodes, growing + 1);
        EXPECT_EQ(stamp_of(file), judged_at);
    }
    decodes = 0;
    grow_for = kMostJudgements;
    FileStamp judged_at{7, 7};
    auto got = judge_sound_file(file, decode, &judged_at);
    ASSERT_FALSE(got);
    EXPECT_EQ(sound_track_error_text(got.error()), "failed: it kept changing while Mivo read it");
    EXPECT_EQ(decodes, kMostJudgements);
    EXPECT_EQ(judged_at, (FileStamp{7, 7}));
}

// A video's road, with a copy and a decoder that stand in: the copy is judged as it will be sent,
// told where the video's chunks ended apart from the next, and deleted when it is refused.
TEST(SoundJudge, AVideosCopyIsJudgedAndARefusedOneDeleted) {
    test_support::TempDir dir;
    const std::string source = (dir.path() / "talk.mp4").string();
    const std::string dest = (dir.path() / "copy.m4a").string();
    std::vector<std::string> decoded_files;
    // The copy of a video whose first chunk ended apart from the next: in the copy at byte 1 200.
    SoundTrackCopy made{4, 2.5, {1200}, false};
    auto copy = [&](const std::string&, const std::string& to) -> SoundResult<SoundTrackCopy> {
        std::ofstream(to) << "copy";
        return made;
    };
    auto decoding = [&](DecodeReport r) {
        return [&decoded_files, r](const fs::path& f) {
            decoded_files.push_back(f.filename().string());
            return r;
        };
    };
    // failed_frame(1) lies at 1 200 and ends at 1 400; failed_frame(0) ends at 1 200.
    struct Row {
        const char* what;
        DecodeReport copy_decodes;
        std::optional<Kind> refused;
    } rows[] = {
        {"whole sound", decoded(), std::nullopt},
        {"no sample", [] { DecodeReport r = decoded(); r.samples = 0; return r; }(), Kind::NoSound},
        {"a frame damaged inside", with_failures({failed_frame(1)}), std::nullopt},
        {"a frame that ends where the video's chunk ended apart", with_failures({failed_frame(0)}), Kind::Unreadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        decoded_files.clear();
        auto got = copy_judged_sound_track(source, dest, copy, decoding(row.copy_decodes));
        EXPECT_EQ(decoded_files, (std::vector<std::string>{"copy.m4a"}));  // what is sent, and nothing else
        if (!row.refused) {
            ASSERT_TRUE(got) << sound_track_error_text(got.error());
            EXPECT_EQ(got->duration_sec, 2.5);
            EXPECT_TRUE(fs::exists(dest));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, *row.refused);
        EXPECT_FALSE(fs::exists(dest));
    }
    // More ends apart than the copy keeps: any damaged frame may end at one.
    made = SoundTrackCopy{4, 2.5, {}, true};
    auto unknown = copy_judged_sound_track(source, dest, copy, decoding(with_failures({failed_frame(3)})));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "sound packets that are not AAC frames where the tables place them");

    // A copy that failed is the answer, and nothing is decoded.
    decoded_files.clear();
    auto no_room = copy_judged_sound_track(
        source, dest, [](const std::string&, const std::string&) -> SoundResult<SoundTrackCopy> {
            return std::unexpected(SoundTrackFailure::failed("writing the sound out (no storage space)"));
        },
        decoding(decoded()));
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error().text, "writing the sound out (no storage space)");
    EXPECT_TRUE(decoded_files.empty());
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// A video that ffmpeg makes (four seconds of AAC between the chunks of its pictures), damaged in the
// ways a table and a disk damage it, judged on its whole road: the copy, and the real decoder.
TEST(SoundJudge, ARealVideosDamageIsJudgedByDecodingItsCopy) {
    test_support::TempDir dir;
    const fs::path video = dir.path() / "talk.mp4";
    pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
                              "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-c:a", "aac", "-b:a", "64k",
                              "-c:v", "mpeg4", video.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "ffmpeg could not make the video";
    auto track = find_sound_track(video.string());
    ASSERT_TRUE(track) << track.error().text;
    // A chunk of three packets or more that is not the last: its second packet lies inside it.
    std::size_t k = 0;
    std::uint32_t first = 0;  // its first packet
    while (k + 1 < track->chunks.size() && track->chunks[k].packets < 3) first += track->chunks[k++].packets;
    ASSERT_LT(k + 1, track->chunks.size());
    const SoundChunk& chunk = track->chunks[k];
    std::uint32_t packets = 0;
    for (const auto& c : track->chunks) packets += c.packets;
    const std::vector<std::uint8_t> whole = file_bytes(video);
    std::size_t sizes = 0;  // the sound track's first sample size
    for (std::size_t i = 4; i + 16 <= whole.size() && !sizes; ++i)
        if (std::equal(whole.begin() + static_cast<std::ptrdiff_t>(i), whole.begin() + static_cast<std::ptrdiff_t>(i + 4), "stsz") &&
            be32(whole, i + 12) == packets)
            sizes = i + 16;
    ASSERT_GT(sizes, 0u);
    const std::size_t at = sizes + 4 * std::size_t{first};  // the chunk's first size
    const std::uint64_t second = chunk.offset + be32(whole, at);  // where its second packet lies
    const std::uint32_t second_size = be32(whole, at + 4);

    struct Row {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::string refused;  // empty: taken
    } rows[] = {
        {"whole", [](std::vector<std::uint8_t>&) {}, ""},
        {"bytes overwritten inside a frame", [&](std::vector<std::uint8_t>& b) {
             for (std::uint32_t i = second_size / 3; i < 2 * second_size / 3; ++i) b[second + i] = 0xFF;
         }, ""},
        {"two packet sizes swapped", [&](std::vector<std::uint8_t>& b) {
             const std::uint32_t x = be32(b, at), y = be32(b, at + 4);
             put32(b, at, y);
             put32(b, at + 4, x);
         }, "unreadable: sound packets that are not AAC frames where the tables place them"},
        {"the chunk's last packet one byte short", [&](std::vector<std::uint8_t>& b) {
             const std::size_t last = at + 4 * (chunk.packets - 1);
             put32(b, last, be32(b, last) - 1);
         }, "unreadable: sound packets that are not AAC frames where the tables place them"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::uint8_t> b = whole;
        row.damage(b);
        put(dir.path() / "damaged.mp4", b);
        const fs::path copy = dir.path() / "copy.m4a";
        auto got = copy_judged_sound_track((dir.path() / "damaged.mp4").string(), copy.string(), copy_sound_track,
                                           decoder::decode_with_libav);
        if (row.refused.empty()) {
            ASSERT_TRUE(got) << sound_track_error_text(got.error());
            EXPECT_TRUE(fs::exists(copy));
            fs::remove(copy);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(sound_track_error_text(got.error()), row.refused);
        EXPECT_FALSE(fs::exists(copy));
    }
}

// A video whose sound is another codec the decoder reads than AAC: its track is copied in an entry of
// its own kind (Opus with its dOps), and the copy decodes whole.
TEST(SoundJudge, AVideoWhoseSoundIsOpusIsTaken) {
    test_support::TempDir dir;
    const fs::path video = dir.path() / "opus.mp4";
    pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=3:s=64x48:rate=10",
                              "-f", "lavfi", "-i", "sine=d=3", "-c:v", "mpeg4", "-c:a", "libopus", "-shortest",
                              video.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "ffmpeg could not make the video";
    const fs::path copy = dir.path() / "copy.m4a";
    auto got = copy_judged_sound_track(video.string(), copy.string(), copy_sound_track, decoder::decode_with_libav);
    ASSERT_TRUE(got) << sound_track_error_text(got.error());
    EXPECT_NEAR(got->duration_sec, 3.0, 0.1);
    const decoder::DecodeReport report = decoder::decode_with_libav(copy);
    EXPECT_EQ(report.codec, "opus");
    EXPECT_EQ(report.failed_packets, 0u);
    EXPECT_NEAR(static_cast<double>(report.samples) / report.rate, 3.0, 0.1);
}

}  // namespace
}  // namespace mivo::service
