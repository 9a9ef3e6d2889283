// The note's written form and the reader's rules.
#include "capture/lastwords/note_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivo::lastwords {
namespace {

using ::testing::HasSubstr;

// Pins the note's JSON text in both directions: the writer's exact bytes, a round trip without
// loss, and the inputs the parser takes or refuses. The writer is checked against a literal
// string, so a change in member order, spacing or number form shows up here. The parser is looser
// than the writer: it takes other orders, unknown members and an array form, and names the trouble
// in its error text when it refuses.
TEST(NoteText, CompactMembersInOrderDetailLeftOutWhenAbsent) {
    Note n;
    n.pid = 4242;
    n.started_at = 1700000000.5;
    n.alive_at = 1700000005.25;
    n.uptime_sec = 3600.0;
    n.heard = {{"stop", 1700000006.0, std::nullopt}, {"session_ending", 1700000007.5, "critical+log_off"}};
    EXPECT_EQ(write_note_text(n),
              "{\"pid\":4242,\"startedAt\":1700000000.5,\"aliveAt\":1700000005.25,\"uptimeSec\":3600.0,"
              "\"awakeSec\":null,\"heard\":[{\"what\":\"stop\",\"at\":1700000006.0},"
              "{\"what\":\"session_ending\",\"at\":1700000007.5,\"detail\":\"critical+log_off\"}]}");
    // JSON has no number for infinity, so a time that is not finite is written as null and the
    // text stays valid JSON.
    n.alive_at = std::numeric_limits<double>::infinity();
    EXPECT_THAT(write_note_text(n), HasSubstr("\"aliveAt\":null"));
}

TEST(NoteText, ReadsBackWhatItWrites) {
    Note n;
    n.pid = 7;
    n.started_at = 0.1;
    // This value differs from 0.3 only in its last digits, so a writer that rounded to fewer would
    // read back a different double and break the equality below. The uptime is left unset to take
    // an absent value through the round trip too.
    n.alive_at = 0.30000000000000004;
    n.awake_sec = 12.5;
    n.heard = {{"panic", 2.0, "src/a.cpp:3"}};
    auto back = parse_json_text_note(write_note_text(n));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, n);
}

TEST(NoteReader, AcceptsAndRefusesByTheRules) {
    struct Case {
        const char* text;
        bool ok;
        const char* names;  // expected in the failure text
    };
    // The pid must fit 32 unsigned bits: 4294967295 passes and 4294967296 is refused with the
    // number in the error. Null is fine for the two optional clocks but not for "heard". The array
    // form takes values in member order and may stop after the third. A repeated member, text
    // after the object, a leading byte order mark and a byte that is not UTF-8 are all refused.
    const Case cases[] = {
        {R"({"pid":1,"startedAt":2,"aliveAt":3})", true, ""},
        {"  {\"pid\":1,\"startedAt\":2,\"aliveAt\":3} \r\n\t", true, ""},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"uptimeSec":null,"awakeSec":null,"heard":[]})", true, ""},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"extra":{"deep":[1,[2,{"x":null}]]}})", true, ""},
        {R"({"pid":4294967295,"startedAt":2,"aliveAt":3})", true, ""},
        {R"([1,2,3])", true, ""},
        {R"([1,2,3,null,null,[["stop",4]]])", true, ""},
        {R"({"pid":1,"aliveAt":3})", false, "startedAt"},
        {R"({"pid":1})", false, "startedAt"},
        {R"({"pid":-1,"startedAt":2,"aliveAt":3})", false, "-1"},
        {R"({"pid":4294967296,"startedAt":2,"aliveAt":3})", false, "4294967296"},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"heard":null})", false, "null"},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"heard":[{"at":1}]})", false, "what"},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"pid":1})", false, "pid"},
        {R"({"pid":1,"startedAt":2,"aliveAt":3} x)", false, "line 1"},
        {"   ", false, "line"},
        {"\xEF\xBB\xBF{\"pid\":1,\"startedAt\":2,\"aliveAt\":3}", false, "line 1"},
        {R"({"pid":1,"startedAt":2,"aliveAt":3,"extra":[1,})", false, "line"},
        {R"([1,2])", false, "struct Note with 6 elements"},
        {"{\"pid\":1,\"startedAt\":2,\"aliveAt\":3,\"heard\":[{\"what\":\"\xFF\",\"at\":1}]}", false, "line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_json_text_note(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        // The error text exists only on a refused parse, so it is read only then; a wrong
        // acceptance has already been recorded above.
        if (!c.ok && !r) {
            EXPECT_THAT(r.error(), HasSubstr(c.names));
        }
    }
}

TEST(NoteReader, MissingOptionalMembersAreAbsentAndDetailNullIsAbsent) {
    // The members come in another order than the writer's, so this also shows that they are found
    // by name.
    auto r = parse_json_text_note(R"({"heard":[{"what":"stop","at":5,"detail":null}],"aliveAt":3,"startedAt":2,"pid":9})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->uptime_sec, std::nullopt);
    EXPECT_EQ(r->awake_sec, std::nullopt);
    ASSERT_EQ(r->heard.size(), 1u);
    EXPECT_EQ(r->heard[0].detail, std::nullopt);
}

}  // namespace
}  // namespace mivo::lastwords
