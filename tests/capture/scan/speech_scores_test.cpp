// Window cutting, decimation, scoring and the scorer's failures, with models that answer what a test
// tells them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "capture/scan/speech_scores.hpp"

namespace mivo::capture {
namespace {

// A model whose every run answers `values` (padded with zeros to `count`) in the given type, and
// which remembers what it was given.
struct Script {
    std::vector<float> values;
    // Both the length of the answer and the number the session reports for it. 520 or 0 makes an
    // answer of the wrong length; `values` is then cut to fit.
    std::size_t count = 521;
    engine::DType type = engine::DType::kF32;
    // Counted from 0 over the windows already recorded; -1 matches no count, so by default each
    // run succeeds.
    int fail_at = -1;  // run index that fails
    // One copy per successful run, in call order. Its size doubles as the run counter that
    // `fail_at` is compared with.
    std::vector<std::vector<float>> windows;
    int sessions = 0;
};

// Answers from the Script and writes each window back into it, so a test can check both directions
// through one object. It keeps only a reference: the Script has to outlive the session.
class FakeSession final : public SpeechSession {
public:
    explicit FakeSession(Script& s) : s_(s) {}
    Result<std::span<const engine::Output>> run(std::span<const float> window) override {
        // The check comes before the window is stored, so with `fail_at` 2 the windows of runs 0
        // and 1 are recorded and the third call fails without leaving one.
        if (static_cast<int>(s_.windows.size()) == s_.fail_at) return fail(std::string("Conv failed: out of memory"));
        s_.windows.emplace_back(window.begin(), window.end());
        // The returned outputs point into `data_` and `out_`, so an answer holds only until the
        // next run of the same session overwrites them.
        data_.assign(s_.count, 0.0f);
        std::copy_n(s_.values.begin(), std::min(s_.values.size(), s_.count), data_.begin());
        // `type` changes only the label; the bytes behind it stay floats. That is enough for a
        // test of the type check, which has to refuse the answer before reading it.
        out_ = {engine::Output{"scores", s_.type, {1, static_cast<std::int64_t>(s_.count)}, data_.data(), s_.count}};
        return std::span<const engine::Output>(out_);
    }

private:
    Script& s_;
    std::vector<float> data_;
    std::vector<engine::Output> out_;
};

class FakeModel final : public SpeechModel {
public:
    explicit FakeModel(Script& s) : s_(s) {}
    Result<std::unique_ptr<SpeechSession>> new_session() const override {
        // The method is const, yet it can count because the Script is held by reference.
        ++s_.sessions;
        return std::unique_ptr<SpeechSession>(std::make_unique<FakeSession>(s_));
    }

private:
    Script& s_;
};

// A loaded model in the form `speech_model()` returns. The Script is not copied, so it must live
// as long as the outcome is used.
SpeechModelOutcome fake(Script& s) { return std::shared_ptr<const SpeechModel>(std::make_shared<FakeModel>(s)); }

TEST(ScanWindows, StartsFollowTheGridAndEndAtTheEnd) {
    struct Case {
        std::size_t z;
        std::vector<std::size_t> starts;
    };
    // Windows are 15 600 samples long and start every 7800 while a whole one fits; one more start
    // is added at z - 15 600 unless the grid already landed there. So 16 000 gives 0 and 400,
    // while 23 400 gives 0 and 7800 with no duplicate. Anything up to one window, even nothing,
    // gives the single start 0.
    const Case cases[] = {
        {0, {0}},           {1, {0}},
        {15600, {0}},       {15601, {0, 1}},
        {16000, {0, 400}},  {23400, {0, 7800}},
        {31200, {0, 7800, 15600}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_window_starts(c.z), c.starts) << c.z;
    // One minute at 48 kHz: 960 000 decimated samples, 123 windows, the last at 944 400.
    const auto minute = scan_window_starts(960000);
    // The grid fits 0 to 943 800, which is 122 starts, and the end window at 960 000 - 15 600 =
    // 944 400 is the 123rd.
    ASSERT_EQ(minute.size(), 123u);
    EXPECT_EQ(minute.back(), 944400u);
    // Five minutes: 615 windows per channel.
    EXPECT_EQ(scan_window_starts(4800000).size(), 615u);
}

TEST(ScanDecimation, GroupMeansWithAShortLastGroup) {
    struct Case {
        std::vector<float> in, out;
    };
    // A short last group is divided by its own size, not by three: in the last case 1.0 and 0.5
    // give 0.75. Dividing by three would fade the end of a channel.
    const Case cases[] = {
        {{}, {}},
        {{3.0f}, {3.0f}},
        {{1.0f, 2.0f}, {1.5f}},
        {{1.0f, 2.0f, 6.0f}, {3.0f}},
        {{1.0f, 2.0f, 6.0f, -4.0f}, {3.0f, -4.0f}},
        {{0.0f, 0.0f, 3.0f, 1.0f, 0.5f}, {1.0f, 0.75f}},
    };
    for (const auto& c : cases) EXPECT_EQ(decimate_by_three(c.in), c.out);
}

TEST(ScanDecimation, OneChannelOfInterleavedBlocksGivesTheSameBitsAsSampleBySample) {
    // Blocks of every length around a group of three, so that groups straddle the blocks, of values
    // whose sums round differently in another order.
    std::vector<float> frames;
    // Every seventh value is scaled down to about a millionth, so the rounding of a sum depends on
    // the order of its additions.
    for (int i = 0; i < 2 * 400; ++i) frames.push_back(static_cast<float>(std::sin(i * 0.37)) * (i % 7 == 0 ? 1e-6f : 0.3f));
    std::vector<float> right;
    for (std::size_t i = 1; i < frames.size(); i += 2) right.push_back(frames[i]);
    Decimator blocks(400);
    std::size_t at = 0;
    // Block lengths run 1 to 7 and start over. The last one is cut to what is left, since 14
    // rounds make 392, then 1, 2 and 3 make 398, and only 2 of the next 4 remain.
    for (std::size_t n = 1; at < 400; n = n % 7 + 1) {
        const std::size_t take = std::min(n, 400 - at);
        // The offset of 1 picks the right channel and the stride of 2 steps over the left one;
        // `at` counts samples of one channel, hence the doubling.
        blocks.add_strided(frames.data() + 2 * at + 1, take, 2);
        at += take;
    }
    const std::vector<float> got = std::move(blocks).finish(), want = decimate_by_three(right);
    ASSERT_EQ(got.size(), want.size());
    // Bits are compared because == would let 0.0 and -0.0 pass as the same.
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k])) << k;
}

TEST(ScanWindowScore, LargestSpeechClassRoundedHalfAway) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        std::int32_t score;
    };
    // Only classes 0 to 3 count. NaN is passed over wherever it stands, and the result is held to
    // 0..100, so negatives give 0 and infinity 100. 0.125 is 12.5 and rounds up to 13. 0.005f lies
    // just under 0.005, and only a product rounded to 32 bits reaches 0.5 and so 1; in 64 bits it
    // would stay below and give 0.
    const Case cases[] = {
        {{0.125f, 0.1f, 0.05f, 0.9f, 1.0f}, 90},  // class 4 is not speech
        {{-0.5f, -1.0f, -0.1f, -2.0f}, 0},
        {{nan, nan, nan, nan}, 0},
        {{nan, 0.3f, nan, 0.2f}, 30},
        {{0.125f, 0.0f, 0.0f, 0.0f}, 13},
        {{0.0f, 0.0f, 0.0f, 0.004999f}, 0},
        {{0.0f, 0.0f, 0.0f, 0.005f}, 1},
        {{3.0f, 0.0f, 0.0f, 0.0f}, 100},
        {{std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f}, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(window_score(c.values), c.score) << c.values[0] << " " << c.values[3];
}

TEST(SpeechScores, RunsOneFullWindowPerStartWithTheDecimatedSamples) {
    Script s;
    s.values = {0.2f, 0.41f, 0.0f, 0.0f};
    // 46 803 samples: Z = 15 601, windows at 0 and 1; sample k of the input is k, so decimated sample
    // j is 3j + 1 (the last group holds 46 800..46 802, mean 46 801).
    std::vector<float> in(46803);
    // Whole numbers this small, and the sums of three of them, are exact in a float, so the checks
    // below can ask for equality.
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k);
    auto scores = speech_scores(in, fake(s));
    ASSERT_TRUE(scores) << scores.error();
    EXPECT_EQ(*scores, (std::vector<std::int32_t>{41, 41}));
    ASSERT_EQ(s.windows.size(), 2u);
    // Both windows go through one session; a new one per window would show here as 2.
    EXPECT_EQ(s.sessions, 1);
    EXPECT_EQ(s.windows[0][0], 1.0f);
    EXPECT_EQ(s.windows[0][15599], 3.0f * 15599 + 1);
    EXPECT_EQ(s.windows[1][0], 4.0f);
    EXPECT_EQ(s.windows[1][15599], 46801.0f);
}

TEST(SpeechScores, ShortChannelsArePaddedAtTheEnd) {
    struct Case {
        std::vector<float> in;
        float first;
    };
    // Even an empty channel is scored, as one window of zeros. Two samples form one short group,
    // so 0.5 and 0.25 arrive as 0.375 at index 0 and everything after it is padding.
    const Case cases[] = {{{}, 0.0f}, {{0.5f}, 0.5f}, {{0.5f, 0.25f}, 0.375f}};
    for (const auto& c : cases) {
        Script s;
        s.values = {0.5f};
        auto scores = speech_scores(c.in, fake(s));
        ASSERT_TRUE(scores) << scores.error();
        EXPECT_EQ(*scores, std::vector<std::int32_t>{50});
        ASSERT_EQ(s.windows.size(), 1u);
        ASSERT_EQ(s.windows[0].size(), 15600u);
        EXPECT_EQ(s.windows[0][0], c.first);
        for (std::size_t i = 1; i < 15600; ++i) ASSERT_EQ(s.windows[0][i], 0.0f);
    }
}

TEST(SpeechScores, FailuresEndTheChannelWithTheirText) {
    // 117 000 samples make 39 000 decimated ones, enough windows for the third run to be reached,
    // so `fail_at` 2 strikes after two scores have already been obtained.
    std::vector<float> three_windows(3 * 23400 + 46800, 0.1f);
    {
        // A load failure carries its own full text and is handed on unchanged, with no second
        // prefix.
        const SpeechModelOutcome failed = fail(std::string("the speech model would not load: the model is not a readable ONNX file"));
        auto r = speech_scores(three_windows, failed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the speech model would not load: the model is not a readable ONNX file");
    }
    struct Case {
        std::size_t count;
        engine::DType type;
        int fail_at;
        std::string text;
    };
    // An error from a run gets the prefix "the speech model failed: ", while a wrong count or type
    // is described by its own sentence. The last case keeps the right count, so only the type can
    // be at fault.
    const Case cases[] = {
        {521, engine::DType::kF32, 2, "the speech model failed: Conv failed: out of memory"},
        {520, engine::DType::kF32, -1, "the speech model answered 520 scores, not 521"},
        {0, engine::DType::kF32, -1, "the speech model answered 0 scores, not 521"},
        {521, engine::DType::kU8, -1, "the output \"scores\" holds 8-bit unsigned integers, not 32-bit floats"},
    };
    for (const auto& c : cases) {
        Script s;
        s.values = {0.9f};
        s.count = c.count;
        s.type = c.type;
        s.fail_at = c.fail_at;
        auto r = speech_scores(three_windows, fake(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

}  // namespace
}  // namespace mivo::capture
