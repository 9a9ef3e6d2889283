/*
 * Checks the reading of a server's answers during an upload and the arithmetic that splits a file
 * into parts. read_answer is lenient: a body it cannot read gives an empty Answer and no error.
 * read_begun is strict and returns a sentence with line and column. The plan it yields is then
 * measured against the file size by plan_fits, part_span and held_part_bytes.
 */
#include "core/records/upload_answers.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;

TEST(Answer, ReadsWhatIsThere) {
    // Absent and null members both end as nullopt. The array form needs its three places filled,
    // with null for a value that is not there.
    struct Case {
        const char* body;
        Answer want;
    } cases[] = {
        {R"({"status":"done","error":"late","duplicateOf":"r9"})", Answer{"done", "late", "r9"}},
        {R"({"status":"done"})", Answer{"done", std::nullopt, std::nullopt}},
        {" {\"duplicateOf\":null,\"x\":{\"deep\":[1,{\"a\":null}]},\"status\":\"ok\"}\r\n",
         Answer{"ok", std::nullopt, std::nullopt}},
        {R"({})", Answer{}},
        {R"(["a",null,"c"])", Answer{"a", std::nullopt, "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_answer(c.body), c.want) << c.body;
}

TEST(Answer, AnUnreadableAnswerGivesNothing) {
    // Nothing is kept from a body that fails part-way: a numeric status also discards the good
    // "error" and "duplicateOf" beside it. A repeated key, a second document after the first, and
    // arrays of two or four elements count as unreadable too.
    for (const char* body : {"", "   ", "not json", R"({"status":5,"error":"e","duplicateOf":"d"})",
                             R"({"status":"a","status":"b"})", R"(["a","b"])", R"(["a","b","c","d"])",
                             R"({"status":"a"} {"status":"b"})", "null", R"("done")"})
        EXPECT_EQ(read_answer(body), Answer{}) << body;
}

TEST(Begun, ReadsThePlan) {
    auto b = read_begun(R"({"uploadId":"u/1 x","partSize":5242880,"totalParts":3,"have":[1,3],"other":{}})");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->upload_id, "u/1 x");
    EXPECT_EQ(b->part_size, 5242880u);
    EXPECT_EQ(b->total_parts, 3u);
    EXPECT_EQ(b->have, (std::vector<std::uint32_t>{1, 3}));

    // The total may be left out or null in an object, but the array form must hold a null in its
    // place.
    for (const char* body : {R"({"uploadId":"u","partSize":1,"have":[]})",
                             R"({"uploadId":"u","partSize":1,"totalParts":null,"have":[]})",
                             R"(["u",1,null,[]])"}) {
        auto partial = read_begun(body);
        ASSERT_TRUE(partial) << body << ": " << partial.error();
        EXPECT_FALSE(partial->total_parts);
    }
}

TEST(Begun, FailureTexts) {
    const std::string prefix = "upload failed: the answer to begin was not readable: ";
    // The column is that of the last character read, counted from 1. {"uploadId":"u"} is 16
    // characters long, and the missing field is noticed at its closing brace, so column 16.
    // 4294967296 is one more than a u32 can hold, and its last digit stands at column 47.
    struct Case {
        const char* body;
        const char* failure;
    } cases[] = {
        {R"({})", "missing field `uploadId` at line 1 column 2"},
        {R"({"totalParts":1})", "missing field `uploadId` at line 1 column 16"},
        {R"({"uploadId":"u"})", "missing field `partSize` at line 1 column 16"},
        {R"({"uploadId":"u","partSize":1})", "missing field `have` at line 1 column 29"},
        {R"({"uploadId":"u","partSize":1,"have":[4294967296]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {R"({"uploadId":"u","partSize":1,"have":[-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
        {R"({"uploadId":"u","partSize":1.5,"have":[]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
        {R"({"uploadId":null,"partSize":1,"have":[]})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"uploadId":"u","uploadId":"v","partSize":1,"have":[]})", "duplicate field `uploadId` at line 1 column 26"},
        {R"(["u",1,[]])", "invalid type: sequence, expected u32 at line 1 column 7"},
        {R"(["u",1,null])", "invalid length 3, expected struct Begun with 4 elements at line 1 column 12"},
        {R"(["u",1,null,[],5])", "trailing characters at line 1 column 16"},
        {R"({"uploadId":"u","partSize":1,"have":[]} {})", "trailing characters at line 1 column 41"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto b = read_begun(c.body);
        ASSERT_FALSE(b) << c.body;
        EXPECT_EQ(b.error(), prefix + c.failure) << c.body;
    }
}

TEST(Begun, PlanFitsTheFile) {
    auto plan = [](std::uint64_t part, std::optional<std::uint32_t> total) {
        return Begun{"u", part, total, {}};
    };
    // 25 bytes in parts of 10 need three parts, the last one short; 30 bytes fill three exactly,
    // and 31 would need a fourth.
    EXPECT_TRUE(plan_fits(plan(10, 3), 25));
    EXPECT_TRUE(plan_fits(plan(10, 3), 30));
    EXPECT_FALSE(plan_fits(plan(10, 3), 31));
    EXPECT_FALSE(plan_fits(plan(10, 2), 25));
    EXPECT_FALSE(plan_fits(plan(0, 0), 0));  // a part size of 0 is refused
    // Without a total the plan behaves as one of 0 parts, which suits an empty file but not a
    // single byte.
    EXPECT_FALSE(plan_fits(plan(10, std::nullopt), 1));
    EXPECT_TRUE(plan_fits(plan(10, std::nullopt), 0));
    // The count has to stay 64 bits wide; cut to 32 bits it would come back as 4294967295.
    EXPECT_EQ(parts_needed(~std::uint64_t{0}, 1), ~std::uint64_t{0});
}

TEST(Begun, PartsAndBytesAlreadyHeld) {
    // Part numbers start at 1, so part n begins at (n - 1) * part size. Part 3 begins at 20 and
    // gets the 5 bytes left of 25; part 4 would begin at 30, past the end, and part 0 does not
    // exist.
    EXPECT_EQ(part_span(1, 10, 25).offset, 0u);
    EXPECT_EQ(part_span(1, 10, 25).length, 10u);
    EXPECT_EQ(part_span(3, 10, 25).offset, 20u);
    EXPECT_EQ(part_span(3, 10, 25).length, 5u);
    EXPECT_EQ(part_span(4, 10, 25).length, 0u);
    EXPECT_EQ(part_span(0, 10, 25).length, 0u);
    // Wrapped to 64 bits, the offset would land back inside the file and leave a believable length
    // of 4294967293 bytes.
    EXPECT_EQ(part_span(4294967295u, ~std::uint64_t{0} / 2, ~std::uint64_t{0}).length, 0u);  // would overflow

    Begun b{"u", 10, 3, {1, 3}};
    // Part 1 gives 10 bytes and the short part 3 gives 5.
    EXPECT_EQ(held_part_bytes(b, 25), 15u);
    b.have = {0, 4, 4294967295u};  // numbers outside the file add nothing
    EXPECT_EQ(held_part_bytes(b, 25), 0u);
    b.have = {2, 2};  // a part listed twice is held once
    EXPECT_EQ(held_part_bytes(b, 25), 10u);
}
