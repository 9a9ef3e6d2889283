// The bridge's message reader and writers.
#include <gtest/gtest.h>

#include <random>

#include "platform/shell/bridge/bridge_message.hpp"

using namespace mivo::shell;
using namespace mivo::shell::bridge;

// parse answers a variant of Message or Refusal, and a Message is itself a variant of Call, Emit
// and Listen, hence the nested std::get calls. A std::get on the wrong kind throws, which fails
// the test.
TEST(BridgeMessage, ReadsEachKind) {
    auto call = parse(R"({"id":3,"cmd":"plugin:capture|start_capture","args":{"payload":{"mic":true}}})");
    ASSERT_TRUE(std::holds_alternative<Message>(call));
    auto& c = std::get<Call>(std::get<Message>(call));
    EXPECT_EQ(c.id, 3u);
    EXPECT_EQ(c.cmd, "plugin:capture|start_capture");
    EXPECT_EQ(c.args["payload"]["mic"], true);

    auto no_args = parse(R"({"id":4,"cmd":"show_window"})");
    // Absent and null arguments both become an empty object, so a command can look up its
    // arguments without first asking whether there were any.
    EXPECT_EQ(std::get<Call>(std::get<Message>(no_args)).args, nlohmann::json::object());
    auto null_args = parse(R"({"id":4,"cmd":"show_window","args":null})");
    EXPECT_EQ(std::get<Call>(std::get<Message>(null_args)).args, nlohmann::json::object());

    // Arguments of any other kind reach the command, whose reading of each argument decides.
    for (const char* args : {"[1]", "\"a\"", "7", "false"}) {
        auto other = parse(std::string(R"({"id":5,"cmd":"x","args":)") + args + "}");
        ASSERT_TRUE(std::holds_alternative<Message>(other)) << args;
        EXPECT_EQ(std::get<Call>(std::get<Message>(other)).args, nlohmann::json::parse(args)) << args;
    }

    auto emit = std::get<Emit>(std::get<Message>(parse(R"({"emit":"pill-copy","payload":{"a":1},"to":"main"})")));
    EXPECT_EQ(emit.event, "pill-copy");
    EXPECT_EQ(emit.payload["a"], 1);
    EXPECT_EQ(emit.to, "main");
    // A null "to" reads as no target, and a missing payload becomes JSON null rather than a
    // refusal.
    auto to_all = std::get<Emit>(std::get<Message>(parse(R"({"emit":"x","to":null})")));
    EXPECT_FALSE(to_all.to);
    EXPECT_TRUE(to_all.payload.is_null());

    // Both directions share one type: "listen" sets on to true and "unlisten" sets it to false.
    auto listen = std::get<Listen>(std::get<Message>(parse(R"({"listen":"dictate-state"})")));
    EXPECT_TRUE(listen.on);
    auto unlisten = std::get<Listen>(std::get<Message>(parse(R"({"unlisten":"dictate-state"})")));
    EXPECT_FALSE(unlisten.on);
}

TEST(BridgeMessage, RefusalsKeepTheIdWhenThereIsOne) {
    // An id is kept as soon as it is a valid unsigned number, even when the command is missing or
    // empty, so that the caller can be told which call failed. An id of "1" or -2 does not count
    // as one. Text after a complete message spoils the whole of it, so even its id 1 is not kept.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {"", std::nullopt},
        {"[]", std::nullopt},
        {R"({"cmd":"x"})", std::nullopt},
        {R"({"id":"1","cmd":"x"})", std::nullopt},
        {R"({"id":-2,"cmd":"x"})", std::nullopt},
        {R"({"id":2})", 2},
        {R"({"id":2,"cmd":""})", 2},
        {R"({"emit":1})", std::nullopt},
        {R"({"emit":"a","to":5})", std::nullopt},
        {R"({"listen":3})", std::nullopt},
        {R"({"other":true})", std::nullopt},
        {R"({"id":1,"cmd":"x"} trailing)", std::nullopt},
    };
    for (auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(std::holds_alternative<Refusal>(r)) << c.text;
        EXPECT_EQ(std::get<Refusal>(r).id, c.id) << c.text;
    }
}

TEST(BridgeMessage, TokenMessage) {
    EXPECT_EQ(parse_token(R"({"token":"ab12"})"), "ab12");
    EXPECT_FALSE(parse_token(R"({"token":12})"));
    EXPECT_FALSE(parse_token(R"({"tok":"ab"})"));
    EXPECT_FALSE(parse_token("ab12"));
}

TEST(BridgeMessage, WritesAnswersAndEvents) {
    EXPECT_EQ(encode_answer(5, Answer::ok({{"a", 1}})), R"({"id":5,"ok":{"a":1}})");
    EXPECT_EQ(encode_answer(6, Answer::ok(nullptr)), R"({"id":6,"ok":null})");
    // Worked through: 00 01 ff splits into the six-bit groups 0, 0, 7, 63, which are "AAH/". The
    // remaining 4d gives 19 and 16, "TQ", and two pad signs fill the last group of four.
    EXPECT_EQ(encode_answer(7, Answer::raw({0x00, 0x01, 0xff, 'M'})), R"({"id":7,"bytes":"AAH/TQ=="})");
    EXPECT_EQ(encode_answer(8, Answer::raw({})), R"({"id":8,"bytes":""})");
    EXPECT_EQ(encode_answer(9, Answer::fail("nothing is \"recording\"")), R"({"id":9,"err":"nothing is \"recording\""})");
    // A record's own text keeps its key order; values go out in the program's number form.
    EXPECT_EQ(encode_answer(10, Answer::ok_text(R"({"z":1,"a":2.0})")), R"({"id":10,"ok":{"z":1,"a":2.0}})");
    // A JSON value, unlike record text, is written from a sorted object: b was given first but a
    // goes out first. The number 2.0 keeps its fraction.
    EXPECT_EQ(encode_answer(11, Answer::ok({{"b", 1e21}, {"a", 2.0}})), R"({"id":11,"ok":{"a":2.0,"b":1e21}})");
    // A record's text handed over is wrapped in its own room; one that is only lent is copied.
    std::string long_text = "[" + std::string(1 << 20, ' ') + "]";
    // Wrapping adds 14 characters in front and one brace behind, so 64 spare bytes let the text
    // grow without a new allocation. Without them the pointer comparison below could fail although
    // nothing was copied needlessly.
    long_text.reserve(long_text.size() + 64);
    const char* room = long_text.data();
    const Answer lent = Answer::ok_text(long_text);
    // Encoding from a named, const answer has to leave it whole, so this path makes a copy. It
    // serves as the expected text for the moved one.
    const std::string copied = encode_answer(12, lent);
    const std::string wrapped = encode_answer(12, Answer::ok_text(std::move(long_text)));
    EXPECT_EQ(wrapped, copied);
    EXPECT_EQ(wrapped.substr(0, 15), R"({"id":12,"ok":[)");
    EXPECT_EQ(wrapped.back(), '}');
    // The same address as before the move shows that the megabyte stayed in its buffer from the
    // string through the answer to the encoded message.
    EXPECT_EQ(wrapped.data(), room);
    // An event's payload is JSON text that goes out byte for byte, in its own key order.
    EXPECT_EQ(encode_event("mivo://tray", R"("open")"), R"({"event":"mivo://tray","payload":"open"})");
    EXPECT_EQ(encode_event("dictate-final", R"({"id":"7","text":"x","at":1.0})"),
              R"({"event":"dictate-final","payload":{"id":"7","text":"x","at":1.0}})");
    // A name that is not UTF-8 is replaced, never a failure.
    EXPECT_EQ(encode_event(std::string("a\xff"), "1"), "{\"event\":\"a\xEF\xBF\xBD\",\"payload\":1}");
    // Two bytes make three six-bit groups, 24, 22 and 8, so one pad sign completes the four
    // characters.
    EXPECT_EQ(base64(std::vector<std::uint8_t>{'a', 'b'}), "YWI=");
}

TEST(BridgeMessage, NestingLimitAndRandomInputNeverCrash) {
    EXPECT_TRUE(nests_deeper_than(std::string(200, '['), kMaxDepth));
    // Brackets inside a JSON string are text and do not count as nesting.
    EXPECT_FALSE(nests_deeper_than("[\"" + std::string(200, '[') + "\"]", kMaxDepth));
    // The limit itself is still allowed; it takes one level more to be too deep.
    EXPECT_FALSE(nests_deeper_than(std::string(kMaxDepth, '['), kMaxDepth));
    // A fixed seed gives the same 20000 inputs in each run, so a crash can be repeated.
    std::mt19937 rng(7);
    const std::string alphabet = R"({}[]",:0123456789.-+eE truefalsnul\"idcmdargsemitlisten)";
    for (int i = 0; i < 20000; ++i) {
        std::string s(rng() % 64, ' ');
        // About one character in eight is an arbitrary byte, and the rest come from the letters
        // and signs of real messages. Pure noise would mostly fail at its first character and
        // leave the deeper branches of the reader untried.
        for (auto& ch : s) ch = (rng() % 8 == 0) ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
        (void)parse(s);
        (void)parse_token(s);
    }
}
