/*
 * Checks how the measurements sent with a settled dictation are read, both through the command's
 * arguments and straight from a JSON value. Fields may come by name or by position, and those not
 * given stay absent. The failure texts are compared in full, with the command and argument named
 * in front.
 */
#include "core/records/delivery_measure.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::CallArgs;
using mivo::json::Value;

namespace {
mivo::Result<Measured> settled(const char* args) { return read_command_arg_measured(CallArgs(Value::parse(args))); }
}  // namespace

// Unlike the start request, an array may stop early: four elements leave the reason absent. The
// largest 64-bit number survives exactly, text keeps its outer spaces, and unknown keys are
// ignored.
TEST(Measured, ReadsObjectsAndArrays) {
    struct Case {
        const char* args;
        Measured want;
    } cases[] = {
        {R"({"measured":{}})", Measured{}},
        {R"({"measured":{"waitMs":0}})", Measured{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"measured":{"waitMs":18446744073709551615,"cleanup":" Heavy ","tripped":"x","outcome":"o","more":[1]}})",
         Measured{18446744073709551615u, " Heavy ", "x", "o", std::nullopt}},
        {R"({"measured":{"waitMs":null,"cleanup":null,"tripped":null,"outcome":null}})", Measured{}},
        {R"({"measured":[]})", Measured{}},
        {R"({"measured":[250]})", Measured{250, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"measured":[1,"c","t","o"]})", Measured{1, "c", "t", "o", std::nullopt}},
        {R"({"measured":{"outcome":"failed","reason":"no-speech"}})", Measured{std::nullopt, std::nullopt, std::nullopt, "failed", "no-speech"}},
    };
    for (const auto& c : cases) {
        auto m = settled(c.args);
        ASSERT_TRUE(m) << c.args << ": " << m.error();
        EXPECT_EQ(*m, c.want) << c.args;
    }
}

// A negative integer is the right type with a bad value, while 1.5 is the wrong type. So is 1e3,
// although it is a whole number, because it is read as floating point.
TEST(Measured, FailureTexts) {
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({})", "command dictation_settled missing required key measured"},
        {R"({"measured":null})", "invalid type: null, expected struct Measured"},
        {R"({"measured":{"waitMs":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"measured":{"waitMs":1.5}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"measured":{"waitMs":1e3}})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"measured":{"cleanup":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"measured":[1,"c","t","o","r",null]})", "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto m = settled(c.args);
        // Success has to be ruled out first, because the next line reads the error.
        ASSERT_FALSE(m) << c.args;
        EXPECT_EQ(m.error(), std::string("invalid args `measured` for command `dictation_settled`: ") + c.failure);
    }
}

TEST(Measured, ReadsFromAValue) {
    // The value is the record itself here, without the "measured" key around it.
    auto m = read_measured(Value::parse(R"({"tripped":"t"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tripped, "t");
    EXPECT_FALSE(m->wait_ms);
}
