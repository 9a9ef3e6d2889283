/*
 * Checks how the payloads of pill events are read, from the strict reader up to the two that build
 * on its rules. read_pressed accepts an object or an array and reports a failure text for anything
 * else. read_copy_ask turns that failure, or an absent text, into a failure field, and
 * read_closed_id gives an id or nothing.
 */
#include "core/records/pill_press.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;

TEST(Pressed, ReadsObjectAndArrayForms) {
    struct Case {
        const char* payload;
        std::optional<std::string> id;
        std::optional<std::string> text;
    } cases[] = {
        {R"({"id":"18bcfe56800-d7","text":"hello"})", "18bcfe56800-d7", "hello"},
        {R"({})", std::nullopt, std::nullopt},
        {R"({"id":"a","text":null,"extra":{"x":[1]}})", "a", std::nullopt},
        {R"(["a","b"])", "a", "b"},
        {R"(["a"])", "a", std::nullopt},
        {R"([])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = read_pressed(c.payload);
        // The message is evaluated just when the assertion fails, so error() is not called on a
        // successful result. ASSERT also leaves the test before p is dereferenced.
        ASSERT_TRUE(p) << c.payload << ": " << p.error();
        EXPECT_EQ(p->id, c.id) << c.payload;
        EXPECT_EQ(p->text, c.text) << c.payload;
    }
}

TEST(Pressed, UnreadablePayloads) {
    struct Case {
        const char* payload;
        const char* failure;
    } cases[] = {
        {R"({"id":7,"text":"fine"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {"null", "invalid type: null, expected struct Pressed at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto p = read_pressed(c.payload);
        ASSERT_FALSE(p) << c.payload;
        // Columns count from 1 and point at the last character read: the 7 in the first row is the
        // seventh character, and the repeated key ends at the fourteenth.
        EXPECT_EQ(p.error(), c.failure);
    }
}

TEST(Pressed, CopyAsks) {
    CopyAsk ok = read_copy_ask(R"({"id":"i","text":"copy me"})");
    EXPECT_EQ(ok.id, "i");
    EXPECT_EQ(ok.text, "copy me");
    EXPECT_FALSE(ok.failure);

    for (const char* no_text : {R"({"id":"i"})", R"({"id":"i","text":null})", R"(["i"])"}) {
        CopyAsk ask = read_copy_ask(no_text);
        // The id is kept although the text is absent, so the failure can still be tied to its
        // entry.
        EXPECT_EQ(ask.id, "i") << no_text;
        EXPECT_FALSE(ask.text);
        EXPECT_EQ(ask.failure, "pill-copy carried no text");
    }

    CopyAsk bad = read_copy_ask(R"({"id":7,"text":"fine"})");
    // An unreadable payload yields neither member, even though "text" was well formed: nothing is
    // taken from a partly read object.
    EXPECT_FALSE(bad.id);
    EXPECT_FALSE(bad.text);
    EXPECT_EQ(bad.failure, "pill-copy payload: invalid type: integer `7`, expected a string at line 1 column 7");

    CopyAsk array = read_copy_ask(R"(["i","two words"])");
    EXPECT_EQ(array.id, "i");
    EXPECT_EQ(array.text, "two words");
}

TEST(Pressed, ClosedIds) {
    EXPECT_EQ(read_closed_id(R"({"id":"i","text":"unused"})"), "i");
    EXPECT_FALSE(read_closed_id("{}"));
    // Broken JSON and an object without an id give the same empty result, so a caller cannot tell
    // them apart.
    EXPECT_FALSE(read_closed_id("not json"));
    EXPECT_FALSE(read_closed_id(""));
}
