/*
 * Checks the JSON of the events a dictation sends out, from the key press through failure, final
 * text and kept audio to what was learned afterwards. Each struct goes through the same overloaded
 * write call, and the whole text is compared. The tables walk through enum values, because their
 * words are part of the format and do not share one style: some use hyphens, others underscores.
 * The state event leaves out an absent id, while the other events write absent values as null.
 */
#include "core/records/dictation_events.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace mivo::records;
using mivo::json::write;

// The id is the release time in hex, then "-d", then the dictation's number in decimal. The d is a
// fixed letter, not a hex digit: 15 and 10 give "f-d10". Both parts take the full 64-bit range.
TEST(HistoryId, HexReleaseTimeThenDecimalId) {
    EXPECT_EQ(history_id(1700000000000, 7), "18bcfe56800-d7");
    EXPECT_EQ(history_id(0, 0), "0-d0");
    EXPECT_EQ(history_id(15, 10), "f-d10");
    EXPECT_EQ(history_id(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
              "ffffffffffffffff-d18446744073709551615");
}

// The input is signed and the result unsigned, so without the floor at 0 a negative clock would
// turn into a huge time.
TEST(EventMs, ClockBefore1970GivesZero) {
    EXPECT_EQ(event_ms(-5), 0u);
    EXPECT_EQ(event_ms(0), 0u);
    EXPECT_EQ(event_ms(1700000000000), 1700000000000u);
}

// The id comes last and its key disappears when there is none, so a reader has to check for the
// key and not for null.
TEST(DictationEvents, StateLeavesIdOutWhenAbsentAndPutsItLast) {
    struct Case {
        DictateState state;
        const char* json;
    } cases[] = {
        {{DictationState::Listening, 1700000000000, std::nullopt}, R"({"state":"listening","at":1700000000000})"},
        {{DictationState::Opening, 5, 3}, R"({"state":"opening","at":5,"id":3})"},
        {{DictationState::Writing, 6, std::nullopt}, R"({"state":"writing","at":6})"},
        {{DictationState::Idle, 7, 9}, R"({"state":"idle","at":7,"id":9})"},
        {{DictationState::Failed, 8, std::nullopt}, R"({"state":"failed","at":8})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.state), c.json);
}

TEST(DictationEvents, Pressed) {
    // The wanted device is absent when no fallback took place. The device, the wanted name and the
    // fallback flag are stored separately, and the writer does not work one out from another.
    DictatePressed p{4, "mouse", "USB Mic", 48000, 37, std::nullopt, false, true};
    EXPECT_EQ(write(p),
              R"({"id":4,"source":"mouse","device":"USB Mic","deviceRate":48000,"micOpenMs":37,"wanted":null,)"
              R"("fellBack":false,"recording":true})");
    // Now the wanted name differs from the device in use, and the flag has to be set along with
    // it.
    p.wanted = "Headset";
    p.fell_back = true;
    p.source = "RightAlt";
    EXPECT_EQ(write(p),
              R"({"id":4,"source":"RightAlt","device":"USB Mic","deviceRate":48000,"micOpenMs":37,"wanted":"Headset",)"
              R"("fellBack":true,"recording":true})");
}

TEST(DictationEvents, DroppedWords) {
    // A press can be dropped before it has an id. The key then stays and holds null, unlike in the
    // state event.
    EXPECT_EQ(write(DictateDropped{std::nullopt, DropWhy::Updating, 0}), R"({"id":null,"why":"updating","heldMs":0})");
    EXPECT_EQ(write(DictateDropped{2, DropWhy::Short, 120}), R"({"id":2,"why":"short","heldMs":120})");
    EXPECT_EQ(write(DictateDropped{2, DropWhy::Chord, 900}), R"({"id":2,"why":"chord","heldMs":900})");
    EXPECT_EQ(write(DictateDropped{2, DropWhy::Lost, 1}), R"({"id":2,"why":"lost","heldMs":1})");
}

// The message and the engine name pass through as they were given, capitals included, while stage
// and cause come from fixed words. The engine is null for failures at the microphone and key
// stages here.
TEST(DictationEvents, FailedCarriesEngineTextUnchangedAndWhatFailed) {
    EXPECT_EQ(write(DictateFailed{3, FailStage::Mic, "no input device", std::nullopt, FailCause::NoMicrophone}),
              R"({"id":3,"stage":"mic","message":"no input device","engine":null,"cause":"no-microphone"})");
    EXPECT_EQ(write(DictateFailed{3, FailStage::Key, "no key 15 s after release", std::nullopt, FailCause::NoKey}),
              R"({"id":3,"stage":"key","message":"no key 15 s after release","engine":null,"cause":"no-key"})");
    EXPECT_EQ(write(DictateFailed{3, FailStage::Engine,
                                  "the server named an engine this build does not speak: Soniox", "Soniox",
                                  FailCause::Refused}),
              R"({"id":3,"stage":"engine","message":"the server named an engine this build does not speak: Soniox",)"
              R"("engine":"Soniox","cause":"refused"})");
    const std::pair<FailStage, const char*> stages[] = {{FailStage::Connect, "connect"},
                                                        {FailStage::Send, "send"},
                                                        {FailStage::Receive, "receive"},
                                                        {FailStage::Finish, "finish"}};
    // The cause is not given in these structs, so the loop also pins its default, "broken".
    for (const auto& [stage, word] : stages)
        EXPECT_EQ(write(DictateFailed{1, stage, "m", "soniox"}),
                  std::string(R"({"id":1,"stage":")") + word + R"(","message":"m","engine":"soniox","cause":"broken"})");
    // The cause words that the cases above don't reach; two-part names such as "too-long" take a
    // hyphen.
    const std::pair<FailCause, const char*> causes[] = {
        {FailCause::Microphone, "microphone"}, {FailCause::Unreachable, "unreachable"}, {FailCause::Closed, "closed"},
        {FailCause::Unreadable, "unreadable"}, {FailCause::TooLong, "too-long"},       {FailCause::Silent, "silent"}};
    for (const auto& [cause, word] : causes)
        EXPECT_EQ(write(DictateFailed{1, FailStage::Receive, "m", std::nullopt, cause}),
                  std::string(R"({"id":1,"stage":"receive","message":"m","engine":null,"cause":")") + word + "\"}");
}

// An empty text is still a complete final event with a history id, and the silent flag tells it
// apart from a normal one.
TEST(DictationEvents, FinalForEmptyTextStillCarriesHistoryId) {
    DictateFinal f;
    f.id = 7;
    f.text = "";
    f.language = "auto";
    // The mode is a field of its own that the caller derives from the language. Whoever changes
    // the language has to set the mode again, as the second half of this test does.
    f.language_mode = language_mode_of("auto");
    f.engine = "elevenlabs";
    f.transcribe_ms = 210;
    f.history_id = history_id(1700000000000, 7);
    f.connect_ms = 55;
    f.held_ms = 1500;
    f.released_at = 1700000000000;
    f.silent = true;
    EXPECT_EQ(write(f),
              R"({"id":7,"text":"","language":"auto","languageMode":"auto","engine":"elevenlabs","transcribeMs":210,)"
              R"("historyId":"18bcfe56800-d7","historyError":null,"connectMs":55,"heldMs":1500,)"
              R"("releasedAt":1700000000000,"silent":true})");
    // The accented letter is written as plain UTF-8, while the quotes and the newline are escaped.
    f.text = "héllo \"there\"\n";
    f.language = "de";
    f.language_mode = language_mode_of("de");
    // A history error doesn't clear the history id; both are sent together.
    f.history_error = "the journal is not writable";
    f.silent = false;
    EXPECT_EQ(write(f),
              R"({"id":7,"text":"héllo \"there\"\n","language":"de","languageMode":"set","engine":"elevenlabs",)"
              R"("transcribeMs":210,"historyId":"18bcfe56800-d7","historyError":"the journal is not writable",)"
              R"("connectMs":55,"heldMs":1500,"releasedAt":1700000000000,"silent":false})");
}

// The comparison is exact: a capital, a leading space or an empty string counts as a set language,
// so callers must pass "auto" untouched.
TEST(DictationEvents, LanguageModeIsAutoOnlyForExactlyAuto) {
    EXPECT_EQ(language_mode_of("auto"), LanguageMode::Auto);
    EXPECT_EQ(language_mode_of("Auto"), LanguageMode::Set);
    EXPECT_EQ(language_mode_of(" auto"), LanguageMode::Set);
    EXPECT_EQ(language_mode_of(""), LanguageMode::Set);
}

// A failed keep still sends the event, with zero length and size and the error text. After a good
// one the error is null, so the error and not the zeros tells failure.
TEST(DictationEvents, KeptAfterFailedKeep) {
    EXPECT_EQ(write(DictateKept{7, "18bcfe56800-d7", 0, 0, "could not open the audio file"}),
              R"({"id":7,"historyId":"18bcfe56800-d7","ms":0,"bytes":0,"error":"could not open the audio file"})");
    EXPECT_EQ(write(DictateKept{7, "18bcfe56800-d7", 1500, 4711, std::nullopt}),
              R"({"id":7,"historyId":"18bcfe56800-d7","ms":1500,"bytes":4711,"error":null})");
}

// Talk words use underscores. A double tap without a language writes null and does not fall back
// to "auto".
TEST(DictationEvents, DoubleTapAndWakeStatus) {
    EXPECT_EQ(write(DoubleTap{9, std::nullopt, DoubleTapTalk::HandsFree}),
              R"({"at":9,"language":null,"talk":"hands_free"})");
    EXPECT_EQ(write(DoubleTap{9, "bg", DoubleTapTalk::PushToTalk}), R"({"at":9,"language":"bg","talk":"push_to_talk"})");
    EXPECT_EQ(write(wake_unsupported()), R"({"listening":false,"device":null,"why":"unsupported"})");
    EXPECT_EQ(write(wake_off()), R"({"listening":false,"device":null,"why":"off"})");
    EXPECT_EQ(write(WakeStatus{true, "Mic", std::nullopt}), R"({"listening":true,"device":"Mic","why":null})");
    // Both states are not listening and have no device, so the reason is all that sets them apart;
    // the comparison must include it.
    EXPECT_NE(wake_unsupported(), wake_off());
}

// The id may be null, as when a copy fails for want of text, and the event is still sent with its
// error.
TEST(DictationEvents, DictationAfter) {
    EXPECT_EQ(write(DictationAfter{"18bcfe56800-d7", AfterOutcome::Copied, std::nullopt}),
              R"({"id":"18bcfe56800-d7","outcome":"copied","error":null})");
    EXPECT_EQ(write(DictationAfter{std::nullopt, AfterOutcome::CopyFailed, "pill-copy carried no text"}),
              R"({"id":null,"outcome":"copy-failed","error":"pill-copy carried no text"})");
    EXPECT_EQ(write(DictationAfter{"x", AfterOutcome::Closed, std::nullopt}),
              R"({"id":"x","outcome":"closed","error":null})");
}

TEST(DictationEvents, LearnedWritesEmptyPairsAndEveryOutcomeWord) {
    EXPECT_EQ(write(Learned{"a-d1", LearnOutcome::Moved, {}, 0, 1500}),
              R"({"id":"a-d1","outcome":"moved","pairs":[],"reads":0,"answerMs":1500})");
    // Pairs keep the order they were given in, and a change of letter case alone is a pair too.
    EXPECT_EQ(write(Learned{"a-d1", LearnOutcome::Learned, {{"teh", "the"}, {"Mivo", "mivo"}}, 3, 7500}),
              R"({"id":"a-d1","outcome":"learned","pairs":[{"heard":"teh","written":"the"},)"
              R"({"heard":"Mivo","written":"mivo"}],"reads":3,"answerMs":7500})");
    // The remaining outcome words, with an empty pair list so that only the word changes between
    // rounds. An empty list is written as [] and its key is not dropped.
    const std::pair<LearnOutcome, const char*> words[] = {
        {LearnOutcome::Next, "next"},          {LearnOutcome::Unreadable, "unreadable"},
        {LearnOutcome::TooLong, "too-long"},   {LearnOutcome::NotFound, "not-found"},
        {LearnOutcome::NotAWord, "not-a-word"}, {LearnOutcome::Rewritten, "rewritten"},
        {LearnOutcome::Lost, "lost"},          {LearnOutcome::Unchanged, "unchanged"}};
    for (const auto& [outcome, word] : words)
        EXPECT_EQ(write(Learned{"i", outcome, {}, 1, 4500}),
                  std::string(R"({"id":"i","outcome":")") + word + R"(","pairs":[],"reads":1,"answerMs":4500})");
}
