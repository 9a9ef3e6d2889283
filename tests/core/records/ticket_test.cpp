/*
 * Checks how the ticket argument of dictate_connect becomes a Ticket, and how engine and model are
 * chosen from it. The engine and key are required, the rest is optional, and a ticket may be an
 * object or an array. Much of the checking concerns the key: it is held in its own type, its value
 * is kept out of failure texts and it cannot be written as JSON. Reading does not judge the engine
 * name; speech_engine does that afterwards.
 */
#include "core/records/ticket.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::CallArgs;
using mivo::json::Value;

namespace {
// Goes through the command's argument list and not straight to the ticket reader, so the tests
// also cover the lookup of "ticket" and the prefix that names argument and command.
mivo::Result<Ticket> connect(const std::string& args) { return read_command_arg_ticket(CallArgs(Value::parse(args))); }
const std::string kPrefix = "invalid args `ticket` for command `dictate_connect`: ";
}  // namespace

TEST(Ticket, OnlyEngineAndKeyMakeAWholeTicket) {
    auto t = connect(R"({"id":3,"fallback":true,"ticket":{"engine":"soniox","key":"k-123"}})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->engine, "soniox");
    EXPECT_EQ(t->key.value, "k-123");
    EXPECT_FALSE(t->model);
    EXPECT_FALSE(t->url);
    EXPECT_TRUE(t->terms.empty());
}

TEST(Ticket, ReadsEveryFieldAndPassesExtraMembersOver) {
    auto t = connect(
        R"({"ticket":{"url":"wss://stt.example/v1","terms":["Mivo","Ana Petrova"],"model":"m2","key":"k","engine":"elevenlabs","extra":{"a":[1,2]}}})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->engine, "elevenlabs");
    EXPECT_EQ(t->model, "m2");
    EXPECT_EQ(t->url, "wss://stt.example/v1");
    EXPECT_EQ(t->terms, (std::vector<std::string>{"Mivo", "Ana Petrova"}));
}

TEST(Ticket, NullModelAndUrlAreAbsent) {
    auto t = connect(R"({"ticket":{"engine":"soniox","key":"k","model":null,"url":null}})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->model);
    EXPECT_FALSE(t->url);
}

TEST(Ticket, ArrayForm) {
    // The places are engine, key, model, url and terms. Two are enough, and a null in third place
    // reads as an absent model.
    auto two = connect(R"({"ticket":["soniox","k"]})");
    ASSERT_TRUE(two) << two.error();
    EXPECT_FALSE(two->model);
    EXPECT_TRUE(two->terms.empty());
    auto five = connect(R"({"ticket":["soniox","k","m","wss://x",["a"]]})");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->model, "m");
    EXPECT_EQ(five->url, "wss://x");
    EXPECT_EQ(five->terms, std::vector<std::string>{"a"});
    auto three = connect(R"({"ticket":["soniox","k",null]})");
    ASSERT_TRUE(three) << three.error();
}

TEST(Ticket, FailureTexts) {
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({"id":1})", "command dictate_connect missing required key ticket"},
        {R"({"ticket":null})", "invalid type: null, expected struct Ticket"},
        {R"({"ticket":{"engine":"soniox","key":"k","terms":null}})", "invalid type: null, expected a sequence"},
        {R"({"ticket":{"key":"k"}})", "missing field `engine`"},
        {R"({"ticket":{"engine":"soniox"}})", "missing field `key`"},
        {R"({"ticket":{}})", "missing field `engine`"},
        {R"({"ticket":{"engine":"soniox","key":"k","terms":["a",2]}})", "invalid type: integer `2`, expected a string"},
        {R"({"ticket":{"engine":null,"key":"k"}})", "invalid type: null, expected a string"},
        {R"({"ticket":[]})", "invalid length 0, expected struct Ticket with 5 elements"},
        {R"({"ticket":["soniox"]})", "invalid length 1, expected struct Ticket with 5 elements"},
        {R"({"ticket":["soniox","k",null,null,[],6]})", "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto t = connect(c.args);
        ASSERT_FALSE(t) << c.args;
        // No line or column appears, because the arguments are already parsed values. null is
        // refused for terms although model and url accept it. With both required members absent,
        // engine is reported first. One array element is too few and six are too many, so the
        // accepted lengths run from 2 to 5.
        EXPECT_EQ(t.error(), kPrefix + c.failure) << c.args;
    }
}

// A mistyped key must not be quoted in the failure text, which reaches the pages and their logs.
TEST(Ticket, AMistypedKeyIsNeverQuoted) {
    struct Case {
        const char* args;
        const char* failure;
        const char* secret;
    } cases[] = {
        {R"({"ticket":{"engine":"soniox","key":918273645}})", "invalid type: integer, expected a string", "918273645"},
        {R"({"ticket":{"engine":"soniox","key":-918273645}})", "invalid type: integer, expected a string", "918273645"},
        {R"({"ticket":{"engine":"soniox","key":9182.73645}})", "invalid type: floating point, expected a string",
         "9182"},
        {R"({"ticket":["soniox",55501234]})", "invalid type: integer, expected a string", "55501234"},
        {R"({"ticket":{"engine":"soniox","key":null}})", "invalid type: null, expected a string", nullptr},
        {R"({"ticket":{"engine":"soniox","key":["s3cr3t"]}})", "invalid type: sequence, expected a string", "s3cr3t"},
        {R"({"ticket":{"engine":"soniox","key":{"s3cr3t":1}}})", "invalid type: map, expected a string", "s3cr3t"},
    };
    for (const auto& c : cases) {
        auto t = connect(c.args);
        ASSERT_FALSE(t) << c.args;
        // Compare with the mistyped term above, where the integer `2` is quoted: for the key just
        // the kind of value is named.
        EXPECT_EQ(t.error(), kPrefix + c.failure);
        // The null row has nothing to search for, and passing a null pointer to find would be
        // undefined behaviour.
        if (c.secret) {
            EXPECT_EQ(t.error().find(c.secret), std::string::npos);
        }
    }
    // The same holds when a key is read from text.
    auto from_text = mivo::json::read_text<Ticket>(R"({"engine":"soniox","key":77123})");
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().find("77123"), std::string::npos) << from_text.error();
    // rfind with position 0 tests whether the text starts with this prefix, so the column number
    // itself is left open.
    EXPECT_EQ(from_text.error().rfind("invalid type: integer, expected a string at line 1 column ", 0), 0u)
        << from_text.error();
}

// The credential has no writer, so no record that holds it can be written anywhere.
template <class T>
concept Writable = requires(std::string& out, const T& v) { mivo::json::Codec<T>::write(out, v); };
// Shows that the concept can hold at all. If it were false for every type, say after a change to
// the signature of write, the assertion on SecretText would pass without proving anything.
static_assert(Writable<std::string>);
static_assert(!Writable<SecretText>);

TEST(Ticket, EngineIsComparedExactly) {
    EXPECT_EQ(speech_engine("soniox"), SpeechEngine::Soniox);
    EXPECT_EQ(speech_engine("elevenlabs"), SpeechEngine::ElevenLabs);
    // Neither case nor surrounding spaces are forgiven, so a name must arrive exactly as spelled
    // above.
    EXPECT_FALSE(speech_engine("Soniox"));
    EXPECT_FALSE(speech_engine("soniox "));
    EXPECT_FALSE(speech_engine(""));
    // "Soniox" is read without failure; the dictation fails later at the stage "engine".
    auto t = read_ticket(Value::parse(R"({"engine":"Soniox","key":"k"})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->engine, "Soniox");
}

TEST(Ticket, BuiltInModels) {
    Ticket t{"soniox", {"k"}, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(ticket_model(t, SpeechEngine::Soniox), "stt-rt-v6");
    // The built-in model follows the engine passed in, not the ticket's own text: t still says
    // "soniox" here. Callers must therefore pass the engine they got from that ticket.
    EXPECT_EQ(ticket_model(t, SpeechEngine::ElevenLabs), "scribe_v2_realtime");
    t.model = "stt-rt-v7";
    // A model named in the ticket wins over the built-in one.
    EXPECT_EQ(ticket_model(t, SpeechEngine::Soniox), "stt-rt-v7");
}
