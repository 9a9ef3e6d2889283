/*
 * Checks how the words of a tray menu and a list of scheduled offers are read from a command's
 * JSON arguments. The text goes through Value::parse into CallArgs, and the reader gives back
 * either the filled struct or one error sentence. Both structs can come as an object with named
 * members or as an array in the struct's own order. The failure tables compare whole sentences, so
 * a change of wording breaks them as surely as a change of logic.
 */
#include "core/records/tray_words.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::CallArgs;
using mivo::json::Value;

namespace {
mivo::Result<TrayWords> words(const std::string& args) {
    return read_command_arg_tray_words(CallArgs(Value::parse(args)));
}
mivo::Result<std::vector<Scheduled>> offers(const std::string& args) {
    return read_command_arg_offers(CallArgs(Value::parse(args)));
}
}  // namespace

TEST(TrayWords, EnglishAtStart) {
    TrayWords w = english_tray_words();
    EXPECT_EQ(w.open, "Open Mivo");
    EXPECT_EQ(w.record, "New recording");
    EXPECT_EQ(w.stop, "Stop");
    EXPECT_EQ(w.updates, "Check for Updates…");
    EXPECT_EQ(w.report, "Report a Problem…");
    EXPECT_EQ(w.quit, "Quit");
}

TEST(TrayWords, ReadsObjectsAndArrays) {
    // An empty word is kept as it is, and the unknown key "x" is skipped even though its value is
    // null.
    auto obj = words(
        R"({"words":{"open":"Отвори мив","record":"","stop":"Спри","updates":"u","report":"r","quit":"q","x":null}})");
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(*obj, (TrayWords{"Отвори мив", "", "Спри", "u", "r", "q"}));
    auto arr = words(R"({"words":["1","2","3","4","5","6"]})");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, (TrayWords{"1", "2", "3", "4", "5", "6"}));
    // The bare reader takes the value that sits under "words", with no command name or key around
    // it.
    auto v = read_tray_words(Value::parse(R"(["1","2","3","4","5","6"])"));
    ASSERT_TRUE(v);
    // The lines said while a half is down: the page's own, else English.
    EXPECT_EQ(obj->mic_stopped, "The microphone stopped delivering sound");
    EXPECT_EQ(obj->sound_stopped, "The computer's sound stopped being recorded");
    auto own = words(R"({"words":{"open":"o","record":"r","stop":"s","updates":"u","report":"r","quit":"q",)"
                     R"("micStopped":"Mikrofon!","soundStopped":"Ton!"}})");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->mic_stopped, "Mikrofon!");
    EXPECT_EQ(own->sound_stopped, "Ton!");
}

TEST(TrayWords, FailureTexts) {
    const std::string prefix = "invalid args `words` for command `tray_words`: ";
    // Missing fields are named in the struct's order, so an object holding just "quit" is told
    // about "open". For arrays the number is where reading stopped: five elements end before
    // "quit" at index 5, although the sentence speaks of 8 elements. The last two may be left out,
    // which is why six are enough and nine are too many.
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({"words":{"open":"o","record":"r","stop":"s","updates":"u","report":"r"}})", "missing field `quit`"},
        {R"({"words":{"quit":"q"}})", "missing field `open`"},
        {R"({"words":["1","2","3","4","5","6","7","8","9"]})", "invalid length 9, expected fewer elements in array"},
        {R"({"words":["1","2","3","4","5"]})", "invalid length 5, expected struct TrayWords with 8 elements"},
        {R"({"words":{"open":null,"record":"r","stop":"s","updates":"u","report":"r","quit":"q"}})",
         "invalid type: null, expected a string"},
        {R"({})", "command tray_words missing required key words"},
    };
    for (const auto& c : cases) {
        auto w = words(c.args);
        // ASSERT ends the test here, because error() on the next line is meant for a result that
        // failed.
        ASSERT_FALSE(w) << c.args;
        EXPECT_EQ(w.error(), prefix + c.failure);
    }
}

TEST(Scheduled, ReadsOffers) {
    // The three offers differ on purpose: one without a subtitle, one with an unknown key, and one
    // as an array in the order eventId, title, subtitle, body, after.
    auto list = offers(
        R"({"offers":[{"eventId":"e1","title":"Sync","body":"Starts soon","after":30},)"
        R"({"eventId":"e2","title":"T","subtitle":"S","body":"B","after":1.5,"x":[]},["e3","T","S","B",-2]]})");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].subtitle, "");
    // Whole JSON numbers are accepted for this floating point field; 30 and -2 are exact as
    // doubles, so plain equality holds.
    EXPECT_EQ((*list)[0].after, 30.0);
    EXPECT_EQ((*list)[1].subtitle, "S");
    EXPECT_EQ((*list)[2].after, -2.0);
    auto empty = offers(R"({"offers":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto one = read_scheduled(Value::parse(R"({"eventId":"e","title":"t","body":"b","after":0})"));
    ASSERT_TRUE(one) << one.error();
}

TEST(Scheduled, FailureTexts) {
    const std::string prefix = "invalid args `offers` for command `schedule_meeting_offers`: ";
    // An absent subtitle becomes "", but an explicit null is refused. The same default explains
    // the odd length for ["e","t"]: the subtitle at index 2 is filled in, reading stops at the
    // body, index 3, and the sentence says 3. With ["e"] it stops at the title, index 1, and says
    // 1.
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({"offers":[{"eventId":"e","title":"t","body":"b","after":1},{"eventId":"e","title":"t","after":1}]})",
         "missing field `body`"},
        {R"({"offers":[{"eventId":"e","title":"t","subtitle":null,"body":"b","after":1}]})",
         "invalid type: null, expected a string"},
        {R"({"offers":[{"eventId":"e","title":"t","body":"b","after":"30"}]})",
         "invalid type: string \"30\", expected f64"},
        {R"({"offers":[{"title":"t"}]})", "missing field `eventId`"},
        {R"({"offers":[{"eventId":"e","title":"t","body":"b"}]})", "missing field `after`"},
        {R"({"offers":[["e","t"]]})", "invalid length 3, expected struct Scheduled with 5 elements"},
        {R"({"offers":[["e","t","s","b"]]})", "invalid length 4, expected struct Scheduled with 5 elements"},
        {R"({"offers":[["e"]]})", "invalid length 1, expected struct Scheduled with 5 elements"},
        {R"({"offers":{}})", "invalid type: map, expected a sequence"},
        {R"({"offers":null})", "invalid type: null, expected a sequence"},
        {R"({})", "command schedule_meeting_offers missing required key offers"},
    };
    for (const auto& c : cases) {
        auto o = offers(c.args);
        ASSERT_FALSE(o) << c.args;
        EXPECT_EQ(o.error(), prefix + c.failure);
    }
}
