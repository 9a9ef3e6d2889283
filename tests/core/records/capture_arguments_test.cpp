/*
 * Checks how the capture commands' payloads are read and which error text a bad one gives. JSON
 * text is parsed into call arguments, handed to the helper for one command, and comes back as a
 * record or a failure naming the argument and the command. A payload may be an object with named
 * fields or an array in field order. Optional payloads may be missing or null, required ones may
 * not. The failure strings are compared in full, so their wording is part of what is kept.
 */
#include <gtest/gtest.h>

#include "core/records/all_day_args.hpp"
#include "core/records/start_request.hpp"

using namespace mivo::records;
using mivo::json::CallArgs;
using mivo::json::Value;

namespace {
CallArgs call(const char* text) { return CallArgs(Value::parse(text)); }

// The capture commands' "payload" arguments, read as the command table reads them.
using mivo::json::read_command_arg;
using mivo::json::read_command_arg_optional;
// The command name and "payload" go into the failure text word for word, so they must match the
// strings expected below.
auto read_command_arg_start_request(const CallArgs& a) { return read_command_arg<StartRequest>("start_capture", "payload", a); }
// The optional reader gives a result that holds an optional: success without a value is not a
// failure, so callers check both layers.
auto read_command_arg_start_day(const CallArgs& a) { return read_command_arg_optional<StartDay>("start_all_day", "payload", a); }
auto read_command_arg_stop_day(const CallArgs& a) { return read_command_arg_optional<StopDay>("stop_all_day", "payload", a); }
auto read_command_arg_ack_day(const CallArgs& a) { return read_command_arg<AckDay>("all_day_ack", "payload", a); }
}  // namespace

TEST(StartRequestRead, Forms) {
    auto empty = read_command_arg_start_request(call(R"({"payload":{}})"));
    ASSERT_TRUE(empty) << empty.error();
    // Ids that were not given stay absent, while the two switches default to true. An empty
    // request therefore records both the microphone and the system sound.
    EXPECT_FALSE(empty->meeting_id || empty->source_id || empty->mic_uid || empty->output_uid);
    EXPECT_TRUE(empty->microphone && empty->system);

    // The unknown key x is ignored whatever its value, and switching one source off leaves the
    // other at its default.
    auto system_only = read_command_arg_start_request(call(R"({"payload":{"microphone":false,"x":[{}]}})"));
    ASSERT_TRUE(system_only);
    EXPECT_FALSE(system_only->microphone);
    EXPECT_TRUE(system_only->system);

    // In the array form the third and fourth elements are the microphone and system switches, and
    // null stands for an absent id.
    auto arr = read_command_arg_start_request(call(R"({"payload":["m1",null,true,false,null,null]})"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->meeting_id, "m1");
    EXPECT_TRUE(arr->microphone);
    EXPECT_FALSE(arr->system);
}

// An explicit null is refused for a switch, although leaving it out gives true. The length
// reported for a short array is the position of the first missing element without a default, not
// the array's size: ["m",null] lacks positions 2 and 3, which default to true, so it fails at 4.
// Too many elements get a different message, with the real count of 7.
TEST(StartRequestRead, Failures) {
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({"payload":{"microphone":null}})",
         "invalid args `payload` for command `start_capture`: invalid type: null, expected a boolean"},
        {R"({"payload":{"meetingId":12}})",
         "invalid args `payload` for command `start_capture`: invalid type: integer `12`, expected a string"},
        {R"({"payload":["m"]})",
         "invalid args `payload` for command `start_capture`: invalid length 1, expected struct StartRequest with 6 elements"},
        {R"({"payload":["m",null]})",
         "invalid args `payload` for command `start_capture`: invalid length 4, expected struct StartRequest with 6 elements"},
        {R"({"payload":["m",null,true,true,null]})",
         "invalid args `payload` for command `start_capture`: invalid length 5, expected struct StartRequest with 6 elements"},
        {R"({"payload":["m",null,true,true,null,null,1]})",
         "invalid args `payload` for command `start_capture`: invalid length 7, expected fewer elements in array"},
        {R"({})", "invalid args `payload` for command `start_capture`: command start_capture missing required key payload"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_command_arg_start_request(call(c.args)).error(), c.failure) << c.args;
}

// Only a decimal number that fits 32 bits counts as a process id. One leading plus is allowed, so
// "+77" gives 77, but a minus, a lone plus, trailing letters or an empty string give none.
// 4294967295 is the largest accepted value; one more overflows and gives none instead of wrapping.
TEST(StartRequestRead, SourceProcessId) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"system", std::nullopt}, {"Zoom", std::nullopt}, {"1234", 1234u},
        {"+77", 77u}, {"-5", std::nullopt}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(source_process_id(c.id), c.pid) << c.id.value_or("<none>");
}

TEST(AllDayArgs, StartDay) {
    for (const char* args : {R"({})", R"({"payload":null})", R"({"payload":{}})"}) {
        auto r = read_command_arg_start_day(call(args));
        ASSERT_TRUE(r) << args;
        // Accepts either no record at all or one with each field absent, since both mean that
        // nothing was asked for.
        EXPECT_TRUE(!r->has_value() || (!(*r)->limit_sec && !(*r)->mic_uid && !(*r)->output_uid)) << args;
    }
    auto arr = read_command_arg_start_day(call(R"({"payload":[3600,null,null]})"));
    ASSERT_TRUE(arr && arr->has_value());
    EXPECT_EQ((*arr)->limit_sec, 3600.0);
    // None of the three fields has a default in the array form, so one element is too few even
    // though null would do for the others.
    EXPECT_EQ(read_command_arg_start_day(call(R"({"payload":[3600]})")).error(),
              "invalid args `payload` for command `start_all_day`: invalid length 1, expected struct StartDay with 3 elements");
    EXPECT_EQ(read_command_arg_start_day(call(R"({"payload":{"limitSec":"1"}})")).error(),
              "invalid args `payload` for command `start_all_day`: invalid type: string \"1\", expected f64");
    // A whole number is accepted where a double is wanted, but the string "1" above is not
    // converted.
    EXPECT_EQ((*read_command_arg_start_day(call(R"({"payload":{"limitSec":90}})")))->limit_sec, 90.0);
}

// The stop payload can be left out, null or empty in either form, because its one field defaults
// to false. The acknowledgement has no such default: a missing key, a null, an empty object and an
// empty array each fail with their own text.
TEST(AllDayArgs, StopAndAck) {
    for (const char* args : {R"({})", R"({"payload":null})", R"({"payload":{}})", R"({"payload":[]})"}) {
        auto r = read_command_arg_stop_day(call(args));
        ASSERT_TRUE(r) << args;
        EXPECT_FALSE(r->has_value() && (*r)->keep_held) << args;
    }
    EXPECT_EQ(read_command_arg_stop_day(call(R"({"payload":{"keepHeld":null}})")).error(),
              "invalid args `payload` for command `stop_all_day`: invalid type: null, expected a boolean");
    // One element is the most this record takes, so a second one is refused and not ignored,
    // unlike an unknown object key.
    EXPECT_EQ(read_command_arg_stop_day(call(R"({"payload":[true,1]})")).error(),
              "invalid args `payload` for command `stop_all_day`: invalid length 2, expected fewer elements in array");

    EXPECT_EQ(read_command_arg_ack_day(call(R"({})")).error(),
              "invalid args `payload` for command `all_day_ack`: command all_day_ack missing required key payload");
    EXPECT_EQ(read_command_arg_ack_day(call(R"({"payload":null})")).error(),
              "invalid args `payload` for command `all_day_ack`: invalid type: null, expected struct AckDay");
    EXPECT_EQ(read_command_arg_ack_day(call(R"({"payload":{}})")).error(),
              "invalid args `payload` for command `all_day_ack`: missing field `id`");
    EXPECT_EQ(read_command_arg_ack_day(call(R"({"payload":[]})")).error(),
              "invalid args `payload` for command `all_day_ack`: invalid length 0, expected struct AckDay with 1 element");
    EXPECT_EQ(read_command_arg_ack_day(call(R"({"payload":{"id":"m","x":1}})"))->id, "m");
}
