/*
 * Checks helpers that read a JSON string, add members to an object and write an optional answer,
 * including the position given in failure texts.
 */
#include "core/records/named_writers.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;

TEST(NamedWriters, ReadTextAndOrderedMembers) {
    mivo::json::TextReader r("  \"id-1\" ");
    std::string id;
    ASSERT_TRUE(json_read_text(r, id));
    EXPECT_EQ(id, "id-1");
    mivo::json::TextReader eof("   ");
    EXPECT_FALSE(json_read_text(eof, id));
    EXPECT_EQ(eof.error(), "EOF while parsing a value at line 1 column 3");
    mivo::json::TextReader num("7");
    EXPECT_FALSE(json_read_text(num, id));
    EXPECT_EQ(num.error(), "invalid type: integer `7`, expected a string at line 1 column 1");

    mivo::json::Value obj = mivo::json::Value::object();
    insert_json_object_member(obj, "zeta", 1);
    insert_json_object_member(obj, "Alpha", true);
    // Inserted last but written second: keys come out in byte order, where capitals precede small
    // letters.
    insert_json_object_member(obj, "alpha", "x");
    EXPECT_EQ(mivo::json::write_value(obj), R"({"Alpha":true,"alpha":"x","zeta":1})");
    EXPECT_EQ(write_mic_check_answer(std::nullopt), "null");
}
