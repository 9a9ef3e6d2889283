// Judging corrections and the watch after a paste.
#include <gtest/gtest.h>

#include "core/records/named_writers.hpp"
#include "dictation/delivery/learning.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"

namespace mivo::dictation {
namespace {

using Kind = CorrectionOutcome::Kind;

// Offsets count UTF-16 units and results count characters. The emoji takes two units, so offset 2
// falls inside its surrogate pair and has no index, offset 3 is the end (character 2), and offset
// 4 lies past the end.
TEST(DeliveryLearning, Utf16PositionsAndSpans) {
    const std::string text = "a\xF0\x9F\x98\x80";
    std::vector<std::optional<std::size_t>> got;
    for (std::size_t off = 0; off <= 4; ++off) got.push_back(utf16_to_char_index(text, off));
    EXPECT_EQ(got, (std::vector<std::optional<std::size_t>>{0, 1, std::nullopt, 2, std::nullopt}));

    using Span = std::optional<std::pair<std::size_t, std::size_t>>;
    // Without a caret the pasted text must occur exactly once, so two copies of "go" give nothing.
    // A caret picks the copy that ends at it: 2 selects {0, 2} and 5 selects {3, 5}, while 4 ends
    // neither. Spans are half-open.
    EXPECT_EQ(match_learned_span("go go", "go", std::nullopt), Span());
    EXPECT_EQ(match_learned_span("go go", "go", 2), Span({0, 2}));
    EXPECT_EQ(match_learned_span("go go", "go", 5), Span({3, 5}));
    EXPECT_EQ(match_learned_span("go go", "go", 4), Span());
    EXPECT_EQ(match_learned_span("say hi.", "hi", std::nullopt), Span({4, 6}));
    EXPECT_EQ(match_learned_span("say", "", std::nullopt), Span());
    EXPECT_EQ(match_learned_span("a", "ab", std::nullopt), Span());
}

// The field held `prefix + pasted + suffix`, and now holds `now`.
std::string judge(const std::string& prefix, const std::string& pasted, const std::string& suffix, const std::string& now) {
    const std::string before = prefix + pasted + suffix;
    // No caret is given, so a case works only if its pasted text occurs once in the whole field;
    // otherwise it reports "no span".
    auto span = match_learned_span(before, pasted, std::nullopt);
    if (!span) return "no span";
    auto out = learn_from_correction(before, span->first, span->second, now);
    // An empty result is kept apart from "unchanged": it means the pasted part could not be
    // followed into the new text, as when the prefix was altered or the pasted words were deleted.
    if (!out) return "none";
    switch (out->kind) {
        case Kind::unchanged: return "unchanged";
        case Kind::not_a_word: return "not-a-word";
        case Kind::rewritten: return "rewritten";
        case Kind::learned: break;
    }
    std::string s = "learned";
    for (const auto& p : out->pairs) s += " [" + p.heard + "|" + p.written + "]";
    return s;
}

// The "x " prefix keeps the first pasted word away from a sentence start. At a sentence start,
// whether at the beginning of the field or after "It ends. ", a new capital on "paris" proves
// nothing and is not learned.
TEST(DeliveryLearning, EachKindOfCorrection) {
    struct Case {
        std::string prefix, pasted, suffix, now, expected;
    };
    const std::string six = "one two three four five six";
    // Words added after the pasted text and punctuation swaps count as unchanged, and a pair
    // corrected twice is listed once. "e-mail" only gains a hyphen and is refused, while "Wi-Fi"
    // also gains capitals and is learned. Changing 4 of 6 words is a rewrite; 3 of 9 is exactly a
    // third and is still judged word by word, as is 4 of 13.
    const Case cases[] = {
        {"Note: ", "we met in paris today", " ok", "Note: we met in Paris today ok", "learned [paris|Paris]"},
        {"", "paris is nice", "", "Paris is nice", "not-a-word"},
        {"It ends. ", "paris is nice", "", "It ends. Paris is nice", "not-a-word"},
        {"x ", "I use chat gpt daily", "", "x I use ChatGPT daily", "learned [chat gpt|ChatGPT]"},
        {"x ", "turn on wi fi now", "", "x turn on Wi-Fi now", "learned [wi fi|Wi-Fi]"},
        {"x ", "send an e mail now", "", "x send an e-mail now", "not-a-word"},
        {"x ", "the colour red", "", "x the color red", "not-a-word"},
        {"x ", "run the test now", "", "x run the tests now", "not-a-word"},
        {"x ", "buy 15 eggs", "", "x buy 50 eggs", "not-a-word"},
        {"x ", "words here", " tail", "x words here and more tail", "unchanged"},
        {"x ", "words here", "", "x words here and more", "unchanged"},
        {"x ", "words here", "", "y words here", "none"},
        {"x ", "words here", " tail", "x  tail", "none"},
        {"x ", "a \xE2\x80\x94 b", "", "x a ... b", "unchanged"},
        {"x ", "see paris and paris again", "", "x see Paris and Paris again", "learned [paris|Paris]"},
        {"x ", six, "", "x ONE TWO THREE FOUR five six", "rewritten"},
        {"x ", "one two three four five six seven eight nine", "", "x One Two Three four five six seven eight nine",
         "not-a-word"},
        {"x ", "a b c d e f g h i j k l m", "", "x Xyz e f g h i j k l m", "not-a-word"},
    };
    for (const auto& c : cases) EXPECT_EQ(judge(c.prefix, c.pasted, c.suffix, c.now), c.expected) << c.pasted << " -> " << c.now;
}

TEST(DeliveryLearning, TheOneThirdBoundaryAndTheWordCap) {
    // Five qualifying corrections: learned (first three) in 15 words, rewritten in 14.
    std::string heard15 = "alpha iphone bravo macos charlie github delta openai echo nasa foxtrot golf hotel india juliet";
    std::string fixed15 = "alpha iPhone bravo macOS charlie GitHub delta OpenAI echo NASA foxtrot golf hotel india juliet";
    // 5 of 15 words is exactly a third, which is still accepted; the limit is crossed only above
    // it. OpenAI and NASA qualify too but fall beyond the three pairs kept.
    EXPECT_EQ(judge("x ", heard15, "", "x " + fixed15), "learned [iphone|iPhone] [macos|macOS] [github|GitHub]");
    // Cutting at the last space drops "juliet" from both texts, so the same five corrections now
    // stand against 14 words, just over a third.
    std::string heard14 = heard15.substr(0, heard15.rfind(' '));
    std::string fixed14 = fixed15.substr(0, fixed15.rfind(' '));
    EXPECT_EQ(judge("x ", heard14, "", "x " + fixed14), "rewritten");

    // These two texts sit on either side of the word cap. Both begin with the untouched "w0", so
    // only their length separates "rewritten" from "unchanged".
    std::string many, many400;
    for (int i = 0; i < 401; ++i) many += (i ? " w" : "w") + std::to_string(i);
    for (int i = 0; i < 400; ++i) many400 += (i ? " w" : "w") + std::to_string(i);
    EXPECT_EQ(judge("x ", "w0", "", "x " + many), "rewritten");
    EXPECT_EQ(judge("x ", "w0", "", "x " + many400), "unchanged");  // 399 words added after it
}

TEST(DeliveryLearning, TermTests) {
    // A capital inside the word, a digit beside letters, an inner dot or a leading tilde each make
    // a term, whatever was heard. Digits alone do not.
    EXPECT_TRUE(looks_like_term("x", "iPhone", false));
    EXPECT_TRUE(looks_like_term("x", "v2", false));
    EXPECT_TRUE(looks_like_term("x", "a.b", false));
    EXPECT_TRUE(looks_like_term("x", "~home", false));
    // A capital first letter counts only if it is new and the last argument is false; true stands
    // for the sentence-start situation. The accented pair below shows that this comparison reaches
    // beyond ASCII.
    EXPECT_TRUE(looks_like_term("paris", "Paris", false));
    EXPECT_FALSE(looks_like_term("paris", "Paris", true));
    EXPECT_FALSE(looks_like_term("Paris", "Paris", false));
    EXPECT_FALSE(looks_like_term("x", "123", false));
    EXPECT_FALSE(looks_like_term("x", "plain", false));
    EXPECT_TRUE(looks_like_term("\xC3\xA9mile", "\xC3\x89mile", false));
    EXPECT_TRUE(is_close_variant("chat gpt", "ChatGPT"));
    EXPECT_FALSE(is_close_variant("cat", "dog"));
    EXPECT_TRUE(is_plain_hyphenation("e mail", "e-mail"));
    EXPECT_FALSE(is_plain_hyphenation("wi fi", "Wi-Fi"));
}

// ---- the watch ----

class LearningClock final : public Clock {
public:
    // The start is not zero, yet the expected answerMs values begin at 1500, so they are measured
    // from the start of the watch and not read straight off the clock.
    Nanos now{std::chrono::seconds(100)};
    std::function<void()> on_sleep;
    std::int64_t wall_ms() const override { return 0; }
    Nanos awake() const override { return now; }
    Nanos boot() const override { return now; }
    // Sleeping returns at once and only moves the time on. The hook runs after the move, so a
    // change it makes is in place when the watch wakes.
    void sleep_for(Nanos d) override {
        now += d;
        if (on_sleep) on_sleep();
    }
    // Never blocks or advances time; it just reports whether the condition already holds.
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos, const std::function<bool()>& p) override {
        return p();
    }
};

struct Watch {
    LearningClock clock;
    // Holds a pointer to the clock, so the clock must be declared before it.
    desktop::SimDesktop desk{&clock};
    std::atomic<std::uint64_t> deliveries{1};
    FocusTarget target;
    Watch() {
        desk.add_window(1, {5, desktop::ThreadFocus{2, false}, true});
        desk.set_foreground(1);
        desk.set_focused_element(desktop::FocusedElement{9, "edit", true, false, false, false});
        // Repeats the window, focus and element values set just above. They must agree, or the
        // watch would see a different target from the one pasted into.
        target = FocusTarget{"edit", 1, 2, desktop::FocusedElement{9, "edit", true, false, false, false}, 5};
    }
    // Readings: the first, then one per cycle.
    // A caret at 0 never ends the pasted text, so the span is found by its only occurrence.
    void field(std::vector<std::string> texts, std::optional<std::size_t> caret = 0) {
        desk.set_field([texts, caret](int reading) -> std::optional<desktop::FieldText> {
            // Once the texts run out the last one repeats, so two entries can serve a watch of 15
            // cycles. The list needs at least one entry, because the clamp uses size() - 1.
            const auto& t = texts[std::min<std::size_t>(reading, texts.size() - 1)];
            return desktop::FieldText{t, caret};
        });
    }
    std::string run(const std::string& pasted = "we met in paris") {
        // The 1 matches the initial deliveries count; a test that raises the count makes this
        // delivery stale. Comparing the written record checks outcome, pairs, reads and timing
        // together.
        return records::write_dictation_learned(learn_words(desk, clock, deliveries, 1, "d1", pasted, target));
    }
};

TEST(DeliveryLearning, WatchOutcomes) {
    {
        Watch w;
        w.field({"Hi: we met in paris", "Hi: we met in Paris"});
        // The first reading comes at 1500 ms and is not counted in reads. Each cycle adds 3000 ms,
        // so 1500 + 15 * 3000 = 46500.
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"learned","pairs":[{"heard":"paris","written":"Paris"}],"reads":15,"answerMs":46500})");
    }
    {
        Watch w;
        w.field({"Hi: we met in paris", "Hi: we met in Paris", "Hi: we met in paris"});
        // The correction was undone, so the latest reading decides and nothing is learned.
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"unchanged","pairs":[],"reads":15,"answerMs":46500})");
    }
    {
        Watch w;
        w.field({"Hi: we met in paris", "Oh: we met in paris"});
        // The changed prefix ends the watch on the first cycle. That reading is counted, but
        // answerMs stays at 1500, the last reading that could be judged.
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"unchanged","pairs":[],"reads":1,"answerMs":1500})");
    }
    {
        Watch w;
        // The two copies end at 15 and 31, so a caret at 6 settles nothing.
        w.field({"we met in paris we met in paris"}, 6);
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"not-found","pairs":[],"reads":0,"answerMs":1500})");
    }
    {
        Watch w;
        // This text does not contain the pasted words either, yet the answer is "too-long", so
        // length is checked before the search.
        w.field({std::string(20'001, 'a')});
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"too-long","pairs":[],"reads":0,"answerMs":1500})");
    }
    {
        Watch w;
        // No field text was set up, while focus and target still match, so only the reading itself
        // fails.
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"unreadable","pairs":[],"reads":0,"answerMs":1500})");
    }
    {
        Watch w;
        w.field({"x"});
        // The count changes during the first sleep. The field lacks the pasted words, so getting
        // "next" and not "not-found" shows that the count is checked first.
        w.clock.on_sleep = [&] { w.deliveries = 2; };
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"next","pairs":[],"reads":0,"answerMs":1500})");
    }
    {
        Watch w;
        w.field({"x"});
        w.clock.on_sleep = [&] { w.desk.set_foreground(3); };
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"moved","pairs":[],"reads":0,"answerMs":1500})");
    }
    {
        // The focus leaves after four cycles: the watch ends with what it saw.
        Watch w;
        w.field({"Hi: we met in paris", "Hi: we met in Paris"});
        int sleeps = 0;
        w.clock.on_sleep = [&] {
            // Sleep 1 leads to the first reading and sleeps 2 to 5 to the four cycles, the last at
            // 1500 + 4 * 3000 = 13500. Focus moves during sleep 6, so that cycle adds no reading
            // and the earlier correction is still learned.
            if (++sleeps == 6) w.desk.set_focused_element(desktop::FocusedElement{10, "edit", true, false, false, false});
        };
        EXPECT_EQ(w.run(), R"({"id":"d1","outcome":"learned","pairs":[{"heard":"paris","written":"Paris"}],"reads":4,"answerMs":13500})");
    }
}

}  // namespace
}  // namespace mivo::dictation
