// The speech model the program carries: it loads once, answers 521 values in 0..1 for any window
// (all zeros included), and gives the same answers as the numpy mirror of its graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/scan/speech_model.hpp"

namespace mivo::capture {
namespace {

std::vector<float> run_once(std::span<const float> window) {
    const auto& m = speech_model();
    EXPECT_TRUE(m) << m.error();
    if (!m) return {};
    auto s = (*m)->new_session();
    EXPECT_TRUE(s);
    auto out = (*s)->run(window);
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    auto v = engine::f32_values((*out)[0]);
    EXPECT_TRUE(v);
    EXPECT_EQ((*out)[0].name, "tower0/network/layer32/final_output");
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{1, 521}));
    return {v->begin(), v->end()};
}

TEST(SpeechModel, OneLoadSharedByEveryCaller) {
    const SpeechModelOutcome* a = nullptr;
    const SpeechModelOutcome* b = nullptr;
    std::thread t1([&] { a = &speech_model(); });
    std::thread t2([&] { b = &speech_model(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(*a) << a->error();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->value().get(), speech_model().value().get());
    EXPECT_LT(embedded_speech_model().size(), 2000000u);  // the model stays under 2 MB
}

TEST(SpeechModel, AnswersInRangeWithoutNaN) {
    const std::vector<float> zeros(kScanWindow, 0.0f);
    std::vector<float> loud(kScanWindow);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2) ? 1.0f : -1.0f;
    for (const std::vector<float>* w : std::initializer_list<const std::vector<float>*>{&zeros, &loud}) {
        const auto v = run_once(*w);
        ASSERT_EQ(v.size(), 521u);
        for (float x : v) {
            ASSERT_FALSE(std::isnan(x));
            ASSERT_GE(x, 0.0f);
            ASSERT_LE(x, 1.0f);
        }
    }
}

TEST(SpeechModel, MatchesTheNumpyMirror) {
    // tools/fit_speech_model.py --goldens-only writes these from the model file's own weights.
    for (const char* name : {"zeros", "flite_speech", "tone_1khz", "pink_noise", "tone_beside_speech",
                             "tone_late_beside_speech"}) {
        std::ifstream f(std::string(MIVO_SPEECH_GOLDENS) + "/" + name + ".golden", std::ios::binary);
        std::vector<char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        const std::size_t in_at = 4 + 8 + 8, out_at = in_at + 4 * kScanWindow + 4 + 8 + 16;
        ASSERT_EQ(b.size(), out_at + 4 * 521) << name;
        std::vector<float> window(kScanWindow), want(521);
        std::memcpy(window.data(), b.data() + in_at, 4 * kScanWindow);
        std::memcpy(want.data(), b.data() + out_at, 4 * 521);
        const auto got = run_once(window);
        ASSERT_EQ(got.size(), 521u);
        // The mirror sums in 64-bit floats; bands near silence are logs of 32-bit sums that mostly
        // cancel, so the two part slightly there.
        for (std::size_t k = 0; k < 521; ++k) EXPECT_NEAR(got[k], want[k], 5e-3) << name << " class " << k;
        // And the answer itself: the synthetic voice held out of fitting is speech, the rest is not,
        // nor a steady tone that Opus stereo coding gave a faint copy of the other channel's speech,
        // also when the tone joined after the speech had begun (libopus then keeps its hybrid mode).
        if (std::string(name) == "flite_speech") {
            EXPECT_GT(got[0], 0.5f);
        } else {
            EXPECT_LT(got[0], 0.2f) << name;
        }
    }
}

TEST(SpeechModel, BrokenBytesGiveTheLoadText) {
    const std::uint8_t junk[] = {0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f};
    auto r = load_speech_model_from(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the speech model would not load: the model is not a readable ONNX file");
    auto model = embedded_speech_model();
    std::vector<std::uint8_t> cut(model.begin(), model.begin() + static_cast<long>(model.size() / 3));
    auto r2 = load_speech_model_from(cut);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().rfind("the speech model would not load: ", 0), 0u);
}

}  // namespace
}  // namespace mivo::capture
