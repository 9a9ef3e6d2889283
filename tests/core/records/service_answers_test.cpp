/*
 * Pins the JSON handed back after calls to the service: uploads, live pushes, attaching, signing
 * in and authorizing. Upload cases run the whole path, from the service's body through read_answer
 * and uploaded to the text; the others fill the struct directly. Whether an absent value is left
 * out or written as null differs between the answers and is part of what is checked.
 */
#include "core/records/service_answers.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::Value;

TEST(Uploaded, LeavesAbsentTextsOut) {
    EXPECT_EQ(serialize_upload_answer(uploaded(1234, read_answer(""))), R"({"bytes":1234})");
    EXPECT_EQ(serialize_upload_answer(uploaded(5, read_answer(R"({"status":"queued"})"))),
              R"({"bytes":5,"status":"queued"})");
    EXPECT_EQ(serialize_upload_answer(uploaded(5, read_answer(R"({"error":"e","duplicateOf":"r0"})"))),
              R"({"bytes":5,"error":"e","duplicateOf":"r0"})");
    EXPECT_EQ(serialize_upload_answer(uploaded(0, Answer{"s", "e", "d"})),
              R"({"bytes":0,"status":"s","error":"e","duplicateOf":"d"})");
    // A completing answer with one mistyped member counts as unreadable: bytes alone.
    EXPECT_EQ(serialize_upload_answer(uploaded(9, read_answer(R"({"status":1,"error":"e"})"))), R"({"bytes":9})");
}

TEST(Pushed, Answers) {
    // An absent answer is left out here while failed is always written, as null when there was no
    // failure.
    EXPECT_EQ(write_push_live_answer(Pushed{}), R"({"sent":0,"held":0,"before":0,"reach":0,"failed":null})");
    // reach is before plus two chunks of 65536: 100000 + 131072 = 231072, as the text below
    // expects. A partial push reports its progress and its failure together.
    Pushed partial{2, 300000, 100000, 100000 + 2 * 65536, RemoteAnswer{"done", "2026-12-16T10:00:00Z"},
                   "the service refused chunk 3 of stream 1 with status 500"};
    EXPECT_EQ(write_push_live_answer(partial),
              R"({"sent":2,"held":300000,"before":100000,"reach":231072,)"
              R"("answer":{"kind":"done","at":"2026-12-16T10:00:00Z"},)"
              R"("failed":"the service refused chunk 3 of stream 1 with status 500"})");
}

TEST(Pushed, AnswerFieldIsKindThenAt) {
    std::string out;
    mivo::json::ObjectWriter o(out);
    mivo::json::append_u64(o.key("sent"), 1);
    write_answer_field(o, RemoteAnswer{"k\"", "a"});
    // Called directly, the helper writes an absent answer as null; leaving the key out is the
    // doing of write_push_live_answer. The writer does not reject the repeated key.
    write_answer_field(o, std::nullopt);
    o.end();
    EXPECT_EQ(out, R"({"sent":1,"answer":{"kind":"k\"","at":"a"},"answer":null})");
}

TEST(Attached, StatusWhateverItsValue) {
    EXPECT_EQ(write_attach_answer(Attached{404}), R"({"status":404})");
    EXPECT_EQ(write_attach_answer(Attached{201}), R"({"status":201})");
}

TEST(SignedIn, UserIsCopiedWithSortedKeysAndAdoptedIsZero) {
    const char* users[][2] = {
        {R"({"name":"Ana","id":7,"teams":[{"z":1,"a":2}],"flag":true,"n":null})",
         R"({"flag":true,"id":7,"n":null,"name":"Ana","teams":[{"a":2,"z":1}]})"},
        {"[1,2.5,\"x\"]", "[1,2.5,\"x\"]"},
        {"\"text\"", "\"text\""},
        {"null", "null"},
        {"false", "false"},
        {"3", "3"},
    };
    // Keys are sorted at each level, also inside the objects of an array, but array elements keep
    // their order. The user may be any JSON value, not just an object.
    for (const auto& u : users)
        EXPECT_EQ(write_sign_in_answer(SignedIn{"tok", Value::parse(u[0]), 0}),
                  std::string(R"({"token":"tok","user":)") + u[1] + R"(,"adopted":0})");
    // The 3 is not passed on: adopted is written as 0 whatever the struct holds.
    EXPECT_EQ(write_sign_in_answer(SignedIn{"tok", Value(), 3}), R"({"token":"tok","user":null,"adopted":0})");
}

TEST(Authorized, CarriesTheQuery) {
    EXPECT_EQ(write_authorize_answer(Authorized{"?code=abc&state=x%20y"}), R"({"query":"?code=abc&state=x%20y"})");
}
