// The duration of a recording from its last usable page: on complete, cut and damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::codec {

namespace {

using capture::testing::Bytes;

Bytes stream_of(const std::vector<std::size_t>& sizes) {
    Bytes out;
    auto writer = capture::open_recording_stream(std::make_unique<MemorySink>(out), capture::kMeetingSerial);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        Bytes p(sizes[k], static_cast<std::uint8_t>(k));
        EXPECT_TRUE(writer->write_packet(p, 960 * (k + 1)));
    }
    EXPECT_TRUE(writer->close(960 * sizes.size()));
    return out;
}

std::vector<std::size_t> varied(std::size_t count) {
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < count; ++k) sizes.push_back(3 + (k * 53) % 400);
    return sizes;
}

// The granule of the last complete page (per libogg) that ends within the first `cut` bytes and is not -1.
std::optional<std::int64_t> expected_granule(const capture::testing::OracleRead& read, std::size_t cut) {
    std::optional<std::int64_t> g;
    for (const auto& page : read.pages)
        if (page.offset + page.size <= cut && page.granule >= 0) g = page.granule;
    return g;
}

TEST(OggTail, CompleteStreamGivesItsLengthAndEndMark) {
    const Bytes bytes = stream_of(varied(800));
    auto tail = find_last_ogg_page(bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->granule, 800u * 960u);
    EXPECT_DOUBLE_EQ(tail->duration_sec, 16.0);
    EXPECT_TRUE(tail->end_of_stream);
}

TEST(OggTail, CutAnywhereGivesTheLastCompletePage) {
    const Bytes whole = stream_of(varied(800));
    const auto read = capture::testing::read_with_libogg(whole);
    ASSERT_GE(read.pages.size(), 4u);
    // Every cut inside the last two pages, and a sample of cuts all over the file.
    std::vector<std::size_t> cuts;
    for (std::size_t c = read.pages[read.pages.size() - 2].offset; c < whole.size(); ++c) cuts.push_back(c);
    for (std::size_t c = 0; c < whole.size(); c += 97) cuts.push_back(c);
    for (std::size_t cut : cuts) {
        const std::span<const std::uint8_t> part(whole.data(), cut);
        auto tail = find_last_ogg_page(part);
        auto expected = expected_granule(read, cut);
        ASSERT_EQ(tail.has_value(), expected.has_value()) << "cut at " << cut;
        if (!tail) continue;
        EXPECT_EQ(static_cast<std::int64_t>(tail->granule), *expected) << "cut at " << cut;
        EXPECT_FALSE(tail->end_of_stream) << "cut at " << cut;
    }
}

struct Damage {
    const char* name;
    std::size_t from_end;  // which byte of the last page to change, counted back from the end
};

class DamagedLastPage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedLastPage, FallsBackToThePageBefore) {
    Bytes bytes = stream_of(varied(600));
    const auto read = capture::testing::read_with_libogg(bytes);
    const auto& last = read.pages.back();
    const auto& before = read.pages[read.pages.size() - 2];
    const std::size_t at = GetParam().from_end == SIZE_MAX ? last.offset + 22 : bytes.size() - 1 - GetParam().from_end;
    bytes[at] ^= 0x5A;
    auto tail = find_last_ogg_page(bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(static_cast<std::int64_t>(tail->granule), before.granule);
    EXPECT_FALSE(tail->end_of_stream);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DamagedLastPage,
                         ::testing::Values(Damage{"last_body_byte", 0}, Damage{"inner_body_byte", 100},
                                           Damage{"crc_field", SIZE_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OggTail, HeaderPagesOnlyGiveZeroWithoutEndMark) {
    const Bytes bytes = stream_of({});
    ASSERT_EQ(bytes.size(), 95u);
    auto tail = find_last_ogg_page(bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->granule, 0u);
    EXPECT_FALSE(tail->end_of_stream);
}

TEST(OggTail, PageWithoutCompletedPacketIsPassedOver) {
    // 200-byte packet, a 140 000-byte packet and a small one: the middle audio page has granule -1.
    const Bytes whole = stream_of({200, 140000, 30});
    const auto read = capture::testing::read_with_libogg(whole);
    ASSERT_EQ(read.pages.size(), 5u);
    ASSERT_EQ(read.pages[3].granule, -1);
    const std::span<const std::uint8_t> cut(whole.data(), read.pages[3].offset + read.pages[3].size);
    auto tail = find_last_ogg_page(cut);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->granule, 960u);
}

TEST(OggTail, NothingUsable) {
    EXPECT_FALSE(find_last_ogg_page({}));
    const Bytes tiny = {'O', 'g', 'g'};
    EXPECT_FALSE(find_last_ogg_page(tiny));
    Bytes fake(200, 0);
    std::memcpy(fake.data() + 50, "OggS", 4);  // a capture pattern with no valid page behind it
    std::memcpy(fake.data() + 196, "OggS", 4);
    EXPECT_FALSE(find_last_ogg_page(fake));
    // A version byte other than 0 makes a page unusable even with a matching CRC.
    Bytes bytes = stream_of({});
    bytes[47 + 4] = 1;
    auto tail = find_last_ogg_page(bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->granule, 0u);  // page 0 still serves
}

class TailFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("mivo-tail-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const char* name, const Bytes& bytes) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(TailFiles, ReadsOnlyTheLast128KiB) {
    Bytes big = stream_of(varied(4000));  // well over 128 KiB
    ASSERT_GT(big.size(), 3 * kOggTailBytes);
    auto whole = ogg_tail_duration(write("big.ogg", big));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(*whole);
    EXPECT_DOUBLE_EQ((*whole)->duration_sec, 80.0);
    EXPECT_TRUE((*whole)->end_of_stream);
    EXPECT_EQ(ogg_duration_or_none(dir_ / "big.ogg"), 80.0);

    // Valid pages followed by more than 128 KiB of zeroes: the window holds no page.
    Bytes padded = big;
    padded.resize(big.size() + kOggTailBytes + 10, 0);
    auto none = ogg_tail_duration(write("padded.ogg", padded));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(ogg_duration_or_none(dir_ / "padded.ogg"), std::nullopt);
}

TEST_F(TailFiles, MissingFileIsAnError) {
    auto missing = ogg_tail_duration(dir_ / "gone.ogg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_EQ(ogg_duration_or_none(dir_ / "gone.ogg"), std::nullopt);
}

TEST_F(TailFiles, EmptyFileHasNoPage) {
    auto empty = ogg_tail_duration(write("empty.ogg", {}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

}  // namespace
}  // namespace mivo::codec
