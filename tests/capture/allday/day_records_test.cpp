/*
 * Pins down the JSON form of the day journal: what may be left out on reading, what is written,
 * and the exact text and position of each error. Text goes through the readers into Facts, Piece,
 * Meeting, Plan or Journal, and through the writers back to text. Strings are compared whole, so a
 * change in member order, number form or wording shows up here. A last test checks the form of new
 * meeting ids.
 */
#include "capture/allday/day_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

using namespace mivo::allday;

namespace {
// A text that parses gives "ok", so a case that wrongly succeeds shows as a plain mismatch.
template <class T>
std::string failure(const char* text) {
    auto r = mivo::json::read_text<T>(text);
    return r ? std::string("ok") : r.error();
}
}  // namespace

TEST(DayRecords, SmallestJournalWritesEveryMember) {
    // Only day, plan, pieces and closed have to be there. The writer still puts out every member
    // in a fixed order, with null for what is absent and ".0" on whole floating-point numbers.
    auto j = parse_json_text_journal(R"({"day":{},"plan":{"pieces":[],"closed":[]}})");
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(write_day_journal(*j),
              R"({"day":{"startedAt":0.0,"running":false,"stoppedAt":null,"endedBy":null,"nextIndex":0,"limitSec":null,"faults":[],"halves":null},)"
              R"("plan":{"pieces":[],"open":null,"closed":[],"lastHeardAt":null,"keptSec":0.0,"silentSec":0.0,)"
              R"("keptPieces":0,"silentPieces":0,"meetingsClosed":0}})");
}

TEST(DayRecords, FactsForms) {
    // Facts can be an object or a list by position, and an empty list takes the default for every
    // member.
    for (const char* t : {"{}", "[]", " [ ] "}) {
        auto f = mivo::json::read_text<Facts>(t);
        ASSERT_TRUE(f) << t;
        EXPECT_EQ(mivo::json::write(*f),
                  R"({"startedAt":0.0,"running":false,"stoppedAt":null,"endedBy":null,"nextIndex":0,"limitSec":null,"faults":[],)"
                  R"("halves":null})");
    }
    // Position decides the member: the first value is startedAt, the second running, and the rest
    // keep their defaults.
    auto two = mivo::json::read_text<Facts>("[1700000000.5,true]");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->started_at, 1700000000.5);
    EXPECT_TRUE(two->running);
    EXPECT_FALSE(mivo::json::read_text<Facts>(R"({"stoppedAt":null})")->stopped_at);
}

TEST(DayRecords, Failures) {
    // Columns count from 1: in the first case eight values fill Facts and the ninth stands at
    // column 35. For lists, the length named is the position of the first required value that is
    // missing: [1,2] as a Piece passes the optional endedAt and durationSec and stops at rate,
    // hence 4. An unknown member is skipped but must still be valid JSON, so the broken x fails at
    // column 38.
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {failure<Facts>("[0,false,null,null,0,null,[],null,1]"), "trailing characters at line 1 column 35"},
        {failure<Facts>(R"({"halves":{"micDown":1}})"), "invalid type: integer `1`, expected a boolean at line 1 column 22"},
        {failure<Facts>(R"({"running":null})"), "invalid type: null, expected a boolean at line 1 column 15"},
        {failure<Facts>(R"({"faults":null})"), "invalid type: null, expected a sequence at line 1 column 14"},
        {failure<Journal>(R"({"day":{}})"), "missing field `plan` at line 1 column 10"},
        {failure<Journal>(R"([{}])"), "invalid length 1, expected struct Journal with 2 elements at line 1 column 4"},
        {failure<Journal>(R"({"day":null,"day":{}})"), "invalid type: null, expected struct Facts at line 1 column 11"},
        {failure<Journal>(R"({"day":{},"day":{}})"), "duplicate field `day` at line 1 column 15"},
        {failure<Piece>(R"({"index":1,"startedAt":2})"), "missing field `rate` at line 1 column 25"},
        {failure<Piece>(R"([1,2])"), "invalid length 4, expected struct Piece with 7 elements at line 1 column 5"},
        {failure<Piece>(R"({"index":1,"startedAt":2,"rate":48000,"verdict":"Speech"})"),
         "unknown variant `Speech`, expected one of `writing`, `speech`, `silent`, `unreadable` at line 1 column 56"},
        {failure<Piece>(R"({"index":1,"startedAt":2,"rate":48000,"verdict":{"silent":1}})"),
         "invalid type: integer `1`, expected unit at line 1 column 59"},
        {failure<Piece>(R"({"index":1,"startedAt":2,"rate":48000,"verdict":2})"), "expected value at line 1 column 49"},
        {failure<Piece>(R"({"index":3.0,"startedAt":2,"rate":48000,"verdict":"silent"})"),
         "invalid type: floating point `3.0`, expected u32 at line 1 column 12"},
        {failure<Piece>(R"({"index":4294967296,"startedAt":2,"rate":48000,"verdict":"silent"})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {failure<Meeting>(R"({"id":"m","startedAt":1,"pieces":[],"spans":[[1.5]]})"),
         "invalid length 1, expected an array of length 2 at line 1 column 50"},
        {failure<Meeting>(R"({"id":"m","startedAt":1,"pieces":[],"spans":[[1,2,3]]})"),
         "trailing characters at line 1 column 51"},
        {failure<Plan>(R"({"pieces":[]})"), "missing field `closed` at line 1 column 13"},
        {failure<Plan>(R"([[]])"), "invalid length 2, expected struct Plan with 9 elements at line 1 column 4"},
        {failure<Plan>(R"({"pieces":[],"closed":[],"x":{"y":[1,}})"), "expected value at line 1 column 38"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DayRecords, ValuesReadAndWriteBack) {
    // The largest 32-bit number must survive, and a verdict may also be an object with its name
    // and null.
    auto p = mivo::json::read_text<Piece>(R"({"index":4294967295,"startedAt":2,"rate":48000,"verdict":{"silent":null}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->verdict, Verdict::Silent);
    EXPECT_FALSE(p->ended_at || p->duration_sec || p->meeting);
    // JSON has no NaN, so it is written as null; for an optional member that reads back as absent.
    p->duration_sec = std::nan("");
    std::string text;
    write_piece(text, *p);
    EXPECT_EQ(text,
              R"({"index":4294967295,"startedAt":2.0,"endedAt":null,"durationSec":null,"rate":48000.0,"verdict":"silent","meeting":null})");
    EXPECT_FALSE(mivo::json::read_text<Piece>(text)->duration_sec);

    // The unknown member x is ignored and does not come back when the meeting is written.
    auto m = mivo::json::read_text<Meeting>(R"({"id":"m","startedAt":1,"pieces":[0,1],"spans":[[1.5,2]],"x":[{}]})");
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->spans);
    EXPECT_EQ((*m->spans)[0][1], 2.0);
    std::string mt;
    write_meeting(mt, *m);
    EXPECT_EQ(mt,
              R"({"id":"m","startedAt":1.0,"pieces":[0,1],"placed":false,"durationSec":0.0,"wallSec":0.0,"closedBy":null,"closedAt":null,"spans":[[1.5,2.0]]})");
    // An empty list of spans and no spans are different states, and reading keeps them apart.
    EXPECT_TRUE(mivo::json::read_text<Meeting>(R"({"id":"m","startedAt":1,"pieces":[],"spans":[]})")->spans->empty());
    EXPECT_FALSE(mivo::json::read_text<Meeting>(R"({"id":"m","startedAt":1,"pieces":[],"spans":null})")->spans);

    Journal j;
    // Unlike a piece's length, keptSec is not optional: NaN is written as null, and the reader
    // then refuses the whole journal.
    j.plan.kept_sec = std::nan("");
    j.day.next_index = 7;
    std::string jt = write_day_journal(j);
    EXPECT_NE(jt.find(R"("nextIndex":7)"), std::string::npos);
    // find counts from 0 and the text "keptSec":null is 14 characters long, so adding 14 gives the
    // column, counted from 1, of its last letter.
    EXPECT_EQ(parse_json_text_journal(jt).error(),
              "invalid type: null, expected f64 at line 1 column " + std::to_string(jt.find("\"keptSec\":null") + 14));
}

TEST(DayRecords, MeetingIds) {
    // The form of a random UUID, version 4: a 4 opens the third group and one of 8, 9, a or b the
    // fourth, in lower case.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_meeting_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so 200 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}
