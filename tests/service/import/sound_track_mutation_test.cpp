// The reader on damaged files: well-formed fixtures with bytes flipped, size fields rewritten and
// ends cut off, from a fixed seed. Whatever it accepts must be consistent: chunks inside the file that
// never share bytes, a description that reads back as itself, and an index for the copy that builds.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "service/import/sound_copy.hpp"
#include "service/import/sound_track.hpp"
#include "tests/service/import/box_builder.hpp"

namespace mivo::service {
namespace {

using namespace testing;

void check_consistent(const Raw& file) {
    int fd = ::memfd_create("mutant", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    auto track = find_sound_track(SourceFile(fd));
    if (!track) {
        EXPECT_NE(track.error().kind, SoundTrackFailure::Kind::Failed);
        if (track.error().kind == SoundTrackFailure::Kind::Unreadable) {
            EXPECT_FALSE(track.error().text.empty());
        }
        return;
    }
    std::uint64_t total = 0;
    for (const SoundChunk& c : track->chunks) {
        if (c.lost) {  // past the end: no bytes of it are copied
            ASSERT_GE(c.offset, file.size());
            ASSERT_EQ(c.bytes, 0u);
            continue;
        }
        ASSERT_LE(c.offset, file.size());
        ASSERT_LE(c.bytes, file.size() - c.offset);
        total += c.bytes;
    }
    EXPECT_LE(total, file.size());
    ByteView d = track->description;
    auto again = check_sound_description(d.subspan(8));
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, track->description);
    auto moov = build_movie_box(*track, 0, copy_layout(total).wide_offsets);
    ASSERT_TRUE(moov) << moov.error();
    auto boxes = split_boxes(*moov);
    ASSERT_TRUE(boxes && boxes->size() == 1 && (*boxes)[0].is("moov"));
}

TEST(SoundTrackMutations, DamagedFilesFailCleanlyOrReadConsistently) {
    std::vector<Raw> seeds;
    Mp4Parts a;
    a.chunks = {{30, 20}, {10}, {5, 5, 5}};
    seeds.push_back(build_mp4(a).bytes);
    Mp4Parts b = a;
    b.sound.stsd = stsd_of(mp4a_v1(2, 48000, box("wave", {box("frma", {txt("mp4a")}), aac_esds()})));
    b.moov_first = true;
    b.sound.wide_offsets = true;
    seeds.push_back(build_mp4(b).bytes);
    Mp4Parts c = a;
    c.sound.stsd = stsd_of(mp4a_v2(2, 48000.0, aac_esds()));
    c.before_sound_trak = video_trak();
    seeds.push_back(build_mp4(c).bytes);

    std::mt19937_64 rng(20261217);
    for (const Raw& seed : seeds) {
        check_consistent(seed);
        for (int round = 0; round < 1500; ++round) {
            Raw m = seed;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                std::size_t at = rng() % m.size();
                switch (rng() % 4) {
                    case 0: m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                    case 1: m[at] = static_cast<std::uint8_t>(rng()); break;
                    case 2: {  // a 32-bit field set to an edge value
                        static const std::uint32_t edges[] = {0, 1, 7, 8, 15, 16, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                                              0xFFFFFFFF};
                        std::uint32_t v = edges[rng() % std::size(edges)];
                        for (int i = 0; i < 4 && at + i < m.size(); ++i) m[at + i] = std::uint8_t(v >> (24 - 8 * i));
                        break;
                    }
                    default: m.resize(at + 1); break;
                }
            }
            SCOPED_TRACE(round);
            check_consistent(m);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace mivo::service
