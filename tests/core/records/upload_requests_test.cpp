/*
 * Checks how the requests to upload a recording, push or abandon a live one, and attach a file are
 * read from command arguments. Each request is tried as an object and as an array, through the
 * reader that looks under "req" and, for the bare value, through the one beneath it. Failures
 * carry the command's name in front of the reason. The tables pin which fields may be absent,
 * which may be null, and which mistake is named when there are several.
 */
#include "core/records/upload_requests.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::CallArgs;
using mivo::json::Value;

namespace {

// Runs a reader on JSON text and gives back its error. A success turns into "ok", so a case that
// should have failed shows up as a plain mismatch and error() is not called on a good result.
template <class F>
std::string failure_of(F read, const std::string& args) {
    auto r = read(CallArgs(Value::parse(args)));
    return r ? std::string("ok") : r.error();
}

// This is the inner object alone; the test that uses it adds the "req" wrapper. It mixes a whole
// and a fractional number of seconds and a negative count, which the reader has to accept.
const char* kUpload =
    R"({"apiBase":"https://api.mivo.app/","token":"t0k","recordingId":"r-1","path":"/d/recordings/m.ogg",)"
    R"("durationSec":61,"wallClockSec":62.5,"interruptions":-1,"mime":"audio/ogg","client":"desktop 1.2",)"
    R"("lang":"bg","singleFile":true})";

}  // namespace

TEST(UploadRequest, ReadsEveryField) {
    auto r = read_command_arg_upload_request(CallArgs(Value::parse(std::string(R"({"req":)") + kUpload + "}")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->api_base, "https://api.mivo.app/");
    EXPECT_EQ(r->token.value, "t0k");
    EXPECT_EQ(r->recording_id, "r-1");
    EXPECT_EQ(r->path, "/d/recordings/m.ogg");
    EXPECT_EQ(r->duration_sec, 61.0);
    EXPECT_EQ(r->wall_clock_sec, 62.5);
    EXPECT_EQ(r->interruptions, -1);
    EXPECT_EQ(r->mime, "audio/ogg");
    EXPECT_EQ(r->client, "desktop 1.2");
    EXPECT_EQ(r->lang, "bg");
    EXPECT_TRUE(r->single_file);
}

TEST(UploadRequest, DefaultsAndArrayForm) {
    // The members left out here are the optional ones: durationSec, wallClockSec, mime, lang and
    // singleFile.
    auto obj = read_upload_request(Value::parse(
        R"({"apiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":0,"client":"c"})"));
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_FALSE(obj->single_file);
    EXPECT_FALSE(obj->lang);
    EXPECT_FALSE(obj->mime);
    EXPECT_FALSE(obj->duration_sec);

    // Nine is the shortest array that works, since client at index 8 is required while lang and
    // singleFile after it may be cut off. The optional fields before client cannot be skipped, so
    // they are held open with null.
    auto nine = read_upload_request(Value::parse(R"(["a","t","r","p",null,null,3,null,"c"])"));
    ASSERT_TRUE(nine) << nine.error();
    EXPECT_FALSE(nine->lang);
    EXPECT_FALSE(nine->single_file);
    EXPECT_EQ(nine->interruptions, 3);

    auto eleven = read_upload_request(Value::parse(R"(["a","t","r","p",1.5,2,3,"audio/mp4","c","en",true])"));
    ASSERT_TRUE(eleven) << eleven.error();
    EXPECT_EQ(eleven->lang, "en");
    EXPECT_TRUE(eleven->single_file);
    EXPECT_EQ(eleven->wall_clock_sec, 2.0);
}

TEST(UploadRequest, FailureTexts) {
    const std::string prefix = "invalid args `req` for command `upload_recording`: ";
    // The base object is complete but not yet closed, so the member passed in must begin with its
    // own comma. The two braces at the end close the object and the arguments around it.
    auto with = [](const char* member) {
        std::string base = R"({"apiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":0,"client":"c")";
        return std::string(R"({"req":)") + base + member + "}}";
    };
    struct Case {
        // These are strings and not pointers because with() returns a temporary, whose text would
        // be gone once the table is built.
        std::string args;
        // Keys are matched by exact case, so "ApiBase" counts as unknown and apiBase as missing.
        // singleFile may be absent but not null. 2.5 is refused for an integer by its type,
        // whereas 9223372036854775808 has the right type but lies one above the largest i64.
        std::string failure;
    } cases[] = {
        {R"({})", "command upload_recording missing required key req"},
        {R"({"req":null})", "invalid type: null, expected struct UploadRequest"},
        {R"({"req":{}})", "missing field `apiBase`"},
        {R"({"req":{"ApiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":0,"client":"c"}})",
         "missing field `apiBase`"},
        {R"({"req":{"apiBase":"a","token":"t","recordingId":"r","path":"p","interruptions":0}})",
         "missing field `client`"},
        {R"({"req":{"apiBase":"a","token":"t","recordingId":"r","path":"p","client":"c"}})",
         "missing field `interruptions`"},
        {with(R"(,"singleFile":null)"), "invalid type: null, expected a boolean"},
        {with(R"(,"durationSec":"61")"), "invalid type: string \"61\", expected f64"},
        {with(R"(,"interruptions":2.5)"), "invalid type: floating point `2.5`, expected i64"},
        {with(R"(,"interruptions":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        // The first failing member in byte order of the keys wins; a missing field comes last.
        {R"({"req":{"path":1,"client":2}})", "invalid type: integer `2`, expected a string"},
        {R"({"req":["a","t","r","p",null,null,0,null]})", "invalid length 8, expected struct UploadRequest with 11 elements"},
        {R"({"req":["a","t","r","p",null,null,0,null,"c",null,false,1]})",
         "invalid length 12, expected fewer elements in array"},
        {R"({"req":[]})", "invalid length 0, expected struct UploadRequest with 11 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(read_command_arg_upload_request, c.args), prefix + c.failure) << c.args;
}

TEST(UploadRequest, AMistypedTokenIsNeverQuoted) {
    // Other fields repeat the wrong value in their sentence, as in "integer `2`"; for the token
    // just the kind of value is named, so the secret does not travel with the error.
    std::string failure = failure_of(
        read_command_arg_upload_request,
        R"({"req":{"apiBase":"a","token":31415926535,"recordingId":"r","path":"p","interruptions":0,"client":"c"}})");
    EXPECT_EQ(failure, "invalid args `req` for command `upload_recording`: invalid type: integer, expected a string");
    // Searching for the digits keeps this promise tested even if the sentence above is reworded.
    EXPECT_EQ(failure.find("31415926535"), std::string::npos);
}

TEST(LiveRequest, ReadsAndFails) {
    // Binds the command name, because failure_of passes a reader nothing but the arguments. The
    // name is captured by value, since the inner lambda outlives this call.
    auto live = [](const char* command) {
        return [command](const CallArgs& a) { return read_command_arg_live_request(command, a); };
    };
    auto r = read_command_arg_live_request(
        "push_live", CallArgs(Value::parse(R"({"req":{"apiBase":"a","token":"t","recordingId":"r","path":"p"}})")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->lang);
    // Here lang must be present in the array, if need be as null: four elements are refused below,
    // although an object may leave it out.
    auto arr = read_live_request(Value::parse(R"(["a","t","r","p",null])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_FALSE(arr->lang);

    EXPECT_EQ(failure_of(live("push_live"), R"({"req":{"apiBase":"a","token":"t","recordingId":"r"}})"),
              "invalid args `req` for command `push_live`: missing field `path`");
    EXPECT_EQ(failure_of(live("abandon_live"), R"({"req":["a","t","r","p"]})"),
              "invalid args `req` for command `abandon_live`: invalid length 4, expected struct LiveRequest with 5 elements");
    EXPECT_EQ(failure_of(live("push_live"), R"({"req":["a","t","r","p",null,1]})"),
              "invalid args `req` for command `push_live`: invalid length 6, expected fewer elements in array");
    EXPECT_EQ(failure_of(live("push_live"), R"({"req":"r"})"),
              "invalid args `req` for command `push_live`: invalid type: string \"r\", expected struct LiveRequest");
    // Arguments sent as raw bytes have no keys to look up, so the reader reports the kind of
    // payload and not a missing key.
    EXPECT_EQ(read_command_arg_live_request("push_live", CallArgs(std::vector<std::uint8_t>{1, 2})).error(),
              "invalid args `req` for command `push_live`: command push_live expected a value for key req but the IPC "
              "call used a bytes payload");
}

TEST(AttachRequest, ReadsAndFails) {
    const char* full =
        R"({"req":{"apiBase":"a","token":"t","recordingId":"r","attachmentId":"0a1b2c3d-0000-4000-8000-00000000abcd",)"
        R"("path":"/p","name":"slides.pdf","mime":"application/pdf","atSec":125,"origin":"drop"}})";
    auto r = read_command_arg_attach_request(CallArgs(Value::parse(full)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at_sec, 125u);
    EXPECT_EQ(r->origin, "drop");
    EXPECT_EQ(r->attachment_id, "0a1b2c3d-0000-4000-8000-00000000abcd");

    // The null at index 7 stands for atSec and keeps origin in its place at index 8.
    auto no_at = read_attach_request(Value::parse(R"(["a","t","r","i","p","n","m",null,"o"])"));
    ASSERT_TRUE(no_at) << no_at.error();
    EXPECT_FALSE(no_at->at_sec);

    const std::string prefix = "invalid args `req` for command `upload_attachment`: ";
    // The text is put in unquoted, so a case can pass a number or null just as it would stand in
    // the JSON.
    auto with_at = [](const char* at) {
        return std::string(
                   R"({"req":{"apiBase":"a","token":"t","recordingId":"r","attachmentId":"i","path":"p","name":"n","mime":"m","origin":"o","atSec":)") +
               at + "}}";
    };
    // atSec has to be written as an integer: 1.0 is refused although its value is whole. An array
    // of seven reports length 8 because the absent atSec at index 7 is filled in and reading stops
    // at origin, index 8. An array of eight stops at the same place.
    struct Case {
        std::string args;
        std::string failure;
    } cases[] = {
        {with_at("-5"), "invalid value: integer `-5`, expected u32"},
        {with_at("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with_at("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {R"({"req":["a","t","r","i","p","n","m"]})", "invalid length 8, expected struct AttachRequest with 9 elements"},
        {R"({"req":["a","t","r","i","p","n","m",5]})", "invalid length 8, expected struct AttachRequest with 9 elements"},
        {R"({"req":{"apiBase":"a","token":"t","recordingId":"r","path":"p","name":"n","mime":"m","origin":"o"}})",
         "missing field `attachmentId`"},
        {R"({"req":{"apiBase":"a","token":"t","recordingId":"r","attachmentId":"i","path":"p","name":"n","mime":"m"}})",
         "missing field `origin`"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(read_command_arg_attach_request, c.args), prefix + c.failure) << c.args;
    // Null is not a failure for atSec, so this case stands outside the table.
    auto null_at = read_command_arg_attach_request(CallArgs(Value::parse(with_at("null"))));
    ASSERT_TRUE(null_at) << null_at.error();
    EXPECT_FALSE(null_at->at_sec);
}
