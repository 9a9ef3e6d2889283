/*
 * Pins the exact text the JSON writer produces, from single strings through objects built key by
 * key to whole values. Most calls append to a string the caller owns, so the cases start from an
 * empty one and compare all of it. Ill-formed input is also parsed back, to show that the repaired
 * text is still readable JSON.
 */
#include "core/json/writer.hpp"
#include "core/json/text_reader.hpp"

#include <gtest/gtest.h>

using namespace mivo::json;

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    std::string out;
    append_string(out, std::string("a\"b\\c/d\x01\x1f\n\t\r\b\f\x7f\xc3\xa9\xe2\x80\xa8", 20));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\u0001\\u001f\\n\\t\\r\\b\\f\x7f\xc3\xa9\xe2\x80\xa8\"");
    std::string nul;
    // The length is given because a view made from the bare literal would stop at the NUL and be
    // empty.
    append_string(nul, std::string_view("\0", 1));
    EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(Writer, FreeValuesAreCompactWithSortedKeys) {
    Value v = Value::parse(R"({"z":1,"a":[true,null,-3,2.0,"x"],"M":{"b":0}})");
    // Infinity has no JSON form, so null is written in its place.
    v["M"]["b"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_value(v), R"({"M":{"b":null},"a":[true,null,-3,2.0,"x"],"z":1})");
}

TEST(Writer, ObjectWriterKeepsCommas) {
    std::string out;
    ObjectWriter w(out);
    w.key("a").append("1");
    append_string(w.key("b"), "x");
    w.end();
    EXPECT_EQ(out, R"({"a":1,"b":"x"})");
}

// The first literal is split after \xff because a directly following b would be read as one more
// hex digit.
TEST(Writer, IllFormedUtf8IsWrittenAsReplacementCharacter) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},                       // cut sequence
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},       // overlong
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // well-formed stays
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
        Value back;
        std::string error;
        EXPECT_TRUE(parse_value_text(out, back, error)) << error;
    }
}
