/*
 * Tests the mapping between C++ structs and JSON through small sample records. Each struct has a
 * record_info overload that lists its keys, members, defaults and skip rules, and that one list
 * drives reading from a parsed Value, reading straight from text, and writing. Reading from text
 * adds line and column to a failure; reading a command argument puts the argument and command
 * names in front instead. The tests compare whole failure strings, so wording, precedence and
 * position are all part of what is fixed here.
 */
#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fx {

enum class Mode { Fast, Slow, Off };

struct Inner {
    std::string name;
    std::optional<double> gain;
};
// The pointer parameter only selects the overload by type and is never read. The description is
// built once, on the first call, and returned by reference from static storage.
inline const auto& record_info(const Inner*) {
    using namespace mivo::json;
    static const auto info = record<Inner>("Inner", field("name", &Inner::name), field("gain", &Inner::gain));
    return info;
}

// A mix of field kinds: required, defaulted, optional, nested and narrow integer. The initialisers
// here do not make a key optional to the reader: count has one, yet a missing "count" is a
// failure, because its field has no or_default.
struct Req {
    std::string recording_id;
    std::string api_base;
    bool mic = true;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    double level = 0;
    std::vector<Inner> items;
    std::int8_t tiny = 0;
    Mode mode = Mode::Fast;
};
inline const auto& record_info(const Req*) {
    using namespace mivo::json;
    // The order of this list matters: it gives the positions in the array form, the order of keys
    // when written, and which missing field is reported first. Moving an entry changes all three.
    static const auto info = record<Req>(
        "Req", field("recordingId", &Req::recording_id), field("apiBase", &Req::api_base),
        field("mic", &Req::mic).or_default(true), field("count", &Req::count), field("note", &Req::note),
        field("level", &Req::level), field("items", &Req::items).or_default({}), field("tiny", &Req::tiny),
        field("mode", &Req::mode).or_default(Mode::Fast));
    return info;
}

// Covers what writing does with empty values: left_out and kept_null are both optionals, but their
// field rules differ.
struct Out {
    std::string id;
    std::optional<std::string> left_out;
    std::optional<std::string> kept_null;
    bool split = false;
    float peak = 0;
    double sec = 0;
    mivo::json::Value extra;
};
inline const auto& record_info(const Out*) {
    using namespace mivo::json;
    // An absent leftOut drops its key, an absent keptNull is written as null, and split appears
    // only when true.
    static const auto info = record<Out>("Out", field("id", &Out::id), field("leftOut", &Out::left_out).skip_if_absent(),
                                         field("keptNull", &Out::kept_null), field("split", &Out::split).skip_if_false(),
                                         field("peak", &Out::peak), field("sec", &Out::sec), field("extra", &Out::extra));
    return info;
}

// A record that keeps each side's values together while its JSON lays them out flat.
struct Side {
    std::string name;
    std::optional<std::string> error;
    bool on = false;
};
// Two Sides of the same type, so a key needs a path to say which one it fills.
struct Pair {
    Side left;
    Side right;
    std::uint32_t count = 0;
};
inline const auto& record_info(const Pair*) {
    using namespace mivo::json;
    // Two member pointers form a path: "leftError" goes through Pair::left to Side::error. Several
    // keys can thus fill one member. Side::on has a key on the left only, so right.on is neither
    // read nor written.
    static const auto info = record<Pair>(
        "Pair", field("left", &Pair::left, &Side::name), field("leftError", &Pair::left, &Side::error),
        field("leftOn", &Pair::left, &Side::on).or_default(true).skip_if_false(), field("right", &Pair::right, &Side::name),
        field("rightError", &Pair::right, &Side::error).skip_if_absent(), field("count", &Pair::count));
    return info;
}

}  // namespace fx

// Ties each enum value to its JSON name for reading and writing. The order here is also the order
// in which an unknown name's failure lists the choices.
template <>
struct mivo::json::ChoiceNames<fx::Mode> {
    static constexpr std::string_view name = "Mode";
    static constexpr std::array<std::pair<fx::Mode, std::string_view>, 3> values{
        {{fx::Mode::Fast, "fast"}, {fx::Mode::Slow, "slow"}, {fx::Mode::Off, "off"}}};
};

using namespace mivo::json;

namespace {

// Chosen to exercise the lenient paths: "mic" is missing, "note" is null, "level" is an integer
// for a double, the second item has no "gain", and "tiny" comes before "items", unlike the field
// list.
const char* kFull =
    R"({"recordingId":"r1","apiBase":"https://x","count":3,"note":null,"level":5,"tiny":-4,"items":[{"name":"a","gain":1.5},{"name":"b"}],"mode":"slow"})";

// Returns the failure text, or "ok" if the read succeeds, so a case that wrongly passes shows up
// as a plain string mismatch.
std::string arg_failure(const std::string& args_json) {
    CallArgs args(Value::parse(args_json));
    auto r = read_command_arg<fx::Req>("upload_recording", "req", args);
    return r ? std::string("ok") : r.error();
}

}  // namespace

// Runs the same checks on both readers, since they must agree on defaults, null and number
// conversion.
TEST(RecordRead, FullObjectFromValueAndFromText) {
    auto from_value = read_value<fx::Req>(Value::parse(kFull));
    auto from_text = read_text<fx::Req>(kFull);
    for (const auto* r : {&from_value, &from_text}) {
        ASSERT_TRUE(r->has_value()) << r->error();
        const fx::Req& q = **r;
        EXPECT_EQ(q.recording_id, "r1");
        EXPECT_TRUE(q.mic);  // default
        EXPECT_EQ(q.count, 3u);
        EXPECT_FALSE(q.note.has_value());
        EXPECT_EQ(q.level, 5.0);  // integer read as float
        EXPECT_EQ(q.tiny, -4);
        ASSERT_EQ(q.items.size(), 2u);
        EXPECT_EQ(q.items[0].gain, 1.5);
        EXPECT_FALSE(q.items[1].gain.has_value());
        EXPECT_EQ(q.mode, fx::Mode::Slow);
    }
}

// The table fixes which failure wins and how it is worded. Keys are case-sensitive, so "ApiBase"
// counts as unknown and `apiBase` as missing. A default covers a missing key but not an explicit
// null, as the "mic" case shows. In array form the length reported is the position of the first
// field left without a value: for ["r","b"], mic takes its default at position 2, count at
// position 3 has none, so the text says 3. A fraction or exponent makes a number floating point,
// so 1e3 is refused for u32 as `1000.0`.
TEST(RecordRead, CommandArgumentFailures) {
    struct Case {
        const char* args;
        const char* failure;
    } cases[] = {
        {R"({})", "invalid args `req` for command `upload_recording`: command upload_recording missing required key req"},
        {R"({"req":null})", "invalid args `req` for command `upload_recording`: invalid type: null, expected struct Req"},
        {R"({"req":{"ApiBase":"x","recordingId":"r"}})",
         "invalid args `req` for command `upload_recording`: missing field `apiBase`"},
        {R"({"req":{}})", "invalid args `req` for command `upload_recording`: missing field `recordingId`"},
        {R"({"req":[]})",
         "invalid args `req` for command `upload_recording`: invalid length 0, expected struct Req with 9 elements"},
        {R"({"req":["r","b"]})",
         "invalid args `req` for command `upload_recording`: invalid length 3, expected struct Req with 9 elements"},
        {R"({"req":["r","b",true,1,null,1.0,[],0,"fast","extra"]})",
         "invalid args `req` for command `upload_recording`: invalid length 10, expected fewer elements in array"},
        // Wrong kind wins over a missing field; of two wrong kinds the first key in byte order.
        {R"({"req":{"level":"x","count":"y"}})",
         "invalid args `req` for command `upload_recording`: invalid type: string \"y\", expected u32"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":5.0,"level":1,"tiny":0}})",
         "invalid args `req` for command `upload_recording`: invalid type: floating point `5.0`, expected u32"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1e3,"level":1,"tiny":0}})",
         "invalid args `req` for command `upload_recording`: invalid type: floating point `1000.0`, expected u32"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":-1,"level":1,"tiny":0}})",
         "invalid args `req` for command `upload_recording`: invalid value: integer `-1`, expected u32"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":1,"tiny":200}})",
         "invalid args `req` for command `upload_recording`: invalid value: integer `200`, expected i8"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":1,"tiny":0,"mic":null}})",
         "invalid args `req` for command `upload_recording`: invalid type: null, expected a boolean"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":1,"tiny":0,"mode":"medium"}})",
         "invalid args `req` for command `upload_recording`: unknown variant `medium`, expected one of `fast`, `slow`, `off`"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":true,"tiny":0}})",
         "invalid args `req` for command `upload_recording`: invalid type: boolean `true`, expected f64"},
        {R"({"req":{"recordingId":7}})",
         "invalid args `req` for command `upload_recording`: invalid type: integer `7`, expected a string"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":1,"tiny":0,"items":{}}})",
         "invalid args `req` for command `upload_recording`: invalid type: map, expected a sequence"},
        {R"({"req":{"recordingId":"r","apiBase":"a","count":1,"level":1,"tiny":0,"items":[{"gain":2}]}})",
         "invalid args `req` for command `upload_recording`: missing field `name`"},
        {R"({"req":5})", "invalid args `req` for command `upload_recording`: invalid type: integer `5`, expected struct Req"},
    };
    for (const auto& c : cases) EXPECT_EQ(arg_failure(c.args), c.failure) << c.args;
}

TEST(RecordRead, ArrayFormTakesDefaultsAtTheEnd) {
    // Eight elements for nine fields: the missing last one, mode, falls back to Fast.
    auto r = read_value<fx::Req>(Value::parse(R"(["r","b",false,2,"n",0.5,[],1])"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->mic);
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->mode, fx::Mode::Fast);
}

TEST(RecordRead, BytesCallAndOptionalArguments) {
    // A bytes payload has no keys to look up, so asking it for a named argument must fail with its
    // own text.
    CallArgs bytes(std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(read_command_arg<fx::Req>("upload_recording", "req", bytes).error(),
              "invalid args `req` for command `upload_recording`: command upload_recording expected a value for key "
              "req but the IPC call used a bytes payload");
    CallArgs args(Value::parse(R"({"a":null,"b":"x"})"));
    // For an optional argument a null and a missing key both mean no value, but a value of the
    // wrong kind is still a failure.
    EXPECT_FALSE(read_command_arg_optional<std::string>("c", "a", args).value().has_value());
    EXPECT_FALSE(read_command_arg_optional<std::string>("c", "zz", args).value().has_value());
    EXPECT_EQ(read_command_arg_optional<std::string>("c", "b", args).value(), "x");
    EXPECT_EQ(read_command_arg_optional<std::uint32_t>("c", "b", args).error(),
              "invalid args `b` for command `c`: invalid type: string \"x\", expected u32");
}

// Columns count bytes from 1, and the place is where the reader stood when it gave up. In the
// first case the second "recordingId" spans columns 20 to 32, so the duplicate is reported at 32,
// before its value is read. Bad UTF-8 is reported at the closing quote, a control character at its
// own byte. A missing field is found at the closing brace and so comes before any complaint about
// trailing text. Values of unknown keys must still be well-formed JSON.
TEST(RecordRead, TextFailuresCarryTheirPlace) {
    struct Case {
        const char* text;
        const char* failure;
    } cases[] = {
        {R"({"recordingId":"r","recordingId":"s"})", "duplicate field `recordingId` at line 1 column 32"},
        {R"({})", "missing field `recordingId` at line 1 column 2"},
        {"{\n  \"recordingId\": 5}", "invalid type: integer `5`, expected a string at line 2 column 18"},
        {R"({"recordingId":"r"} x)", "missing field `apiBase` at line 1 column 19"},
        {R"(["r","b",true,1,null,1.0,[],0] x)", "trailing characters at line 1 column 32"},
        {R"(["r","b",true,1,null,1.0,[],0,"fast",1])", "trailing characters at line 1 column 38"},
        {R"(["r","b",true,1,null,1.0,[],0,"fast",])", "trailing comma at line 1 column 38"},
        {R"(["r"])", "invalid length 1, expected struct Req with 9 elements at line 1 column 5"},
        {R"(null)", "invalid type: null, expected struct Req at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"recordingId":"r",)", "EOF while parsing a value at line 1 column 19"},
        {R"({"recordingId" "r"})", "expected `:` at line 1 column 16"},
        {R"({"recordingId":"r",})", "trailing comma at line 1 column 20"},
        {R"({"recordingId":"r" "x":1})", "expected `,` or `}` at line 1 column 20"},
        {R"({recordingId:1})", "key must be a string at line 1 column 2"},
        {R"({"count":01})", "invalid number at line 1 column 11"},
        {R"({"count":1e999})", "number out of range at line 1 column 14"},
        {R"({"zz":[1,2,}, "recordingId":"r"})", "expected value at line 1 column 12"},
        {R"({"zz":nul})", "expected ident at line 1 column 10"},
        {"{\"recordingId\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"{\"recordingId\":\"a\xff\"}", "invalid unicode code point at line 1 column 19"},
        {"{\"recordingId\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 20"},
        {R"({"recordingId":"\q"})", "invalid escape at line 1 column 18"},
        {R"({"recordingId":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 22"},
        {R"({"recordingId":"\ud800x"})", "unexpected end of hex escape at line 1 column 23"},
        {R"({"recordingId":"abc)", "EOF while parsing a string at line 1 column 19"},
        {R"({"count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
        {R"({"mode":3})", "expected value at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto r = read_text<fx::Req>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.failure) << c.text;
    }
}

// Whitespace around the object and a nested value under an unknown key are passed over. The
// numbers sit on the edges of their types: 4294967295 is the largest u32 and -128 the smallest i8.
TEST(RecordRead, TextIgnoresUnknownKeysOfAnyShape) {
    auto r = read_text<fx::Req>(
        " {\"x\":{\"y\":[1,{\"z\":null}]},\"recordingId\":\"r\\u00e9\\ud83d\\ude00\",\"apiBase\":\"a\",\"count\":4294967295,"
        "\"level\":-1.5e-3,\"tiny\":-128} \n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->recording_id, "r\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(r->count, 4294967295u);
    EXPECT_EQ(r->level, -1.5e-3);
    EXPECT_EQ(r->tiny, -128);
}

// An unknown key's value is skipped, yet its nesting still counts, so hostile depth ends in an
// error before it can use up the stack. The prefix {"zz": takes 6 columns, so column 133 is the
// 127th bracket; with the outer object that is level 128, the first one refused.
TEST(RecordRead, DeepNestingIsRefusedNotCrashed) {
    std::string deep = "{\"zz\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = read_text<fx::Req>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 133");
}

// Record keys come out in field-list order, while the keys of a free-form Value come out sorted:
// "a" before "b", although it was parsed second.
TEST(RecordWrite, KeyOrderLeftOutKeysAndNumbers) {
    fx::Out o;
    o.id = "a\"b";
    o.peak = 0.1f;
    o.sec = 2.0;
    o.extra = Value::parse(R"({"b":1,"a":[1.5]})");
    EXPECT_EQ(write(o), R"({"id":"a\"b","keptNull":null,"peak":0.1,"sec":2.0,"extra":{"a":[1.5],"b":1}})");
    o.left_out = "x";
    o.split = true;
    // JSON has no NaN, so the writer puts null in its place and the text stays valid.
    o.sec = std::nan("");
    o.extra = nullptr;
    EXPECT_EQ(write(o), R"({"id":"a\"b","leftOut":"x","keptNull":null,"split":true,"peak":0.1,"sec":null,"extra":null})");
}

TEST(RecordWrite, WrittenRecordsReadBack) {
    auto q = read_text<fx::Req>(kFull);
    ASSERT_TRUE(q);
    std::string text = write(*q);
    // The first write differs from the input: the default for mic is filled in, keys follow the
    // field list, 5 becomes 5.0 and the missing gain becomes null.
    EXPECT_EQ(text,
              R"({"recordingId":"r1","apiBase":"https://x","mic":true,"count":3,"note":null,"level":5.0,"items":[{"name":"a","gain":1.5},{"name":"b","gain":null}],"tiny":-4,"mode":"slow"})");
    auto again = read_text<fx::Req>(text);
    ASSERT_TRUE(again);
    // From then on the text is stable: reading and writing it again changes nothing.
    EXPECT_EQ(write(*again), text);
}

// 1e39 is beyond the largest float, about 3.4e38, but fits a double, so it parses and narrows to
// infinity without a failure. Contrast 1e999, which no double holds and which is refused as out of
// range.
TEST(RecordRead, ANumberBeyondA32BitFloatReadsAsInfinityAndIsWrittenNull) {
    auto o = read_text<fx::Out>(R"({"id":"a","keptNull":null,"split":false,"peak":1e39,"sec":1e300,"extra":null})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(std::isinf(o->peak));
    EXPECT_EQ(o->sec, 1e300);
    EXPECT_EQ(write(*o), R"({"id":"a","keptNull":null,"peak":null,"sec":1e300,"extra":null})");
}

// Reads one Pair from a Value, from text with keys out of order, and from an array whose positions
// follow the field list. All three must put each value into the right Side.
TEST(RecordRead, KeysThatNameAMemberOfAMember) {
    const char* text = R"({"count":2,"right":"R","leftError":"gone","left":"L","rightError":null})";
    auto from_value = read_value<fx::Pair>(Value::parse(text));
    auto from_text = read_text<fx::Pair>(text);
    auto from_array = read_text<fx::Pair>(R"(["L","gone",false,"R",null,2])");
    for (const auto* r : {&from_value, &from_text, &from_array}) {
        ASSERT_TRUE(r->has_value()) << r->error();
        const fx::Pair& p = **r;
        EXPECT_EQ(p.left.name, "L");
        EXPECT_EQ(p.left.error, "gone");
        EXPECT_EQ(p.right.name, "R");
        EXPECT_FALSE(p.right.error.has_value());
        EXPECT_FALSE(p.right.on);  // no key names it
        EXPECT_EQ(p.count, 2u);
    }
    // The object form has no "leftOn", so the default from the field list, true, replaces the
    // member's own initial false. The array gives false explicitly.
    EXPECT_TRUE(from_value->left.on);  // its default
    EXPECT_FALSE(from_array->left.on);
    EXPECT_EQ(write(*from_text), R"({"left":"L","leftError":"gone","leftOn":true,"right":"R","count":2})");
    // Flipping both members flips which keys are written: a false leftOn disappears, and a
    // rightError that now has a value appears.
    from_text->left.on = false;
    from_text->right.error = "lost";
    EXPECT_EQ(write(*from_text), R"({"left":"L","leftError":"gone","right":"R","rightError":"lost","count":2})");
    // Failures name the JSON key, not the path of members behind it.
    auto missing = read_text<fx::Pair>(R"({"left":"L","count":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `right`"), std::string::npos) << missing.error();
    // Repeats are tracked by key, not by member: "left" and "leftError" both fill Pair::left
    // without clashing, but a second "left" is refused.
    auto duplicate = read_text<fx::Pair>(R"({"left":"L","right":"R","count":1,"left":"M"})");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().find("duplicate field `left`"), std::string::npos) << duplicate.error();
}
