// The local service stand-in answers and stores like the service's recording endpoints,
// and plays its scripted faults; other tests rely on both.
#include <gtest/gtest.h>

#include <chrono>

#include "service/http/url_rules.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo {
namespace {

using nlohmann::json;
using test_support::Standin;

class StandinTest : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it: the server outlives the connection
    // that talks to it.
    Standin standin;
    // A request the stand-in leaves hanging fails the test instead of holding it.
    http::Client client = *http::Client::make({.total_timeout = std::chrono::seconds(20)});

    http::Response send(const std::string& method, const std::string& path, http::Body body = {},
                        http::Headers headers = {{"authorization", "Bearer t"}}) {
        http::Request r;
        r.method = method;
        r.url = standin.base() + path;
        r.headers = std::move(headers);
        r.body = std::move(body);
        auto answer = client.send(r);
        // An HTTP error status is an ordinary answer here and goes back to the test. Only a
        // request that got no answer throws, which GoogleTest reports as a failure; ASSERT macros
        // cannot be used in a function that returns a value.
        if (!answer) throw std::runtime_error("request failed: " + path);
        return *answer;
    }
    // Reads the stored file straight from disk, so a test sees what was written and not only what
    // the server claims.
    std::string stored(const std::string& id, const std::string& rel) const {
        return test_support::read_file(standin.recording_file(id, rel));
    }
};

TEST_F(StandinTest, MultipartResumesWithThePartsItHolds) {
    // The base64 style gives upload ids that hold characters with a meaning of their own in a URL,
    // so the ids must be percent-encoded below.
    standin.set_config({{"partSize", 4000}, {"uploadIdStyle", "base64"}});
    std::string file(10'000, '\0');
    // The pattern repeats every 256 bytes, but parts start at different points in it: byte 0 is 0,
    // byte 4000 is 96 and byte 8000 is 192. Parts joined in the wrong order therefore do not
    // compare equal.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);

    auto begun = json::parse(send("POST", "/v1/recordings/m1/audio/multipart", std::string(R"({"mime":"audio/ogg","totalBytes":10000})")).body);
    EXPECT_EQ(begun["partSize"], 4000);
    // 10000 bytes in parts of 4000 make 4000, 4000 and 2000.
    EXPECT_EQ(begun["totalParts"], 3);
    EXPECT_EQ(begun["have"], json::array());
    const std::string id = begun["uploadId"];
    // Without one of these characters in the id, the requests below would pass even if the
    // encoding did nothing, so the test stops here.
    ASSERT_NE(id.find_first_of("/+"), std::string::npos);
    const std::string uid = http::percent_encode_component(id);

    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/2?uploadId=" + uid, file.substr(4000, 4000)).status, 200);
    // The last part must be exactly 10000 - 8000 = 2000 bytes. One byte less is refused and not
    // kept, which is why part 3 is still listed as missing next.
    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/3?uploadId=" + uid, file.substr(8000, 1999)).status, 400);
    const auto missing = send("POST", "/v1/recordings/m1/audio/multipart/complete?uploadId=" + uid);
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.body, "the upload must start over: parts 1, 3 are missing");

    // The same begin call resumes: it gives back the same id and names part 2 as held. The refused
    // completion has not dropped the upload.
    auto again = json::parse(send("POST", "/v1/recordings/m1/audio/multipart", std::string(R"({"mime":"audio/ogg","totalBytes":10000})")).body);
    EXPECT_EQ(again["uploadId"], id);
    EXPECT_EQ(again["have"], json::parse("[2]"));
    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/1?uploadId=" + uid, file.substr(0, 4000)).status, 200);
    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/3?uploadId=" + uid, file.substr(8000)).status, 200);
    EXPECT_EQ(send("POST", "/v1/recordings/m1/audio/multipart/complete?uploadId=" + uid + "&client=x").status, 200);
    EXPECT_EQ(stored("m1", "audio"), file);

    // A numbered piece lands among the pieces; an unknown upload is 404.
    auto piece = json::parse(send("POST", "/v1/recordings/m1/audio/multipart?piece=2", std::string(R"({"mime":"a","totalBytes":0})")).body);
    // Zero bytes still count as one part, so an empty piece goes through the same put and complete
    // steps as any other.
    EXPECT_EQ(piece["totalParts"], 1);
    const std::string pid = http::percent_encode_component(piece["uploadId"].get<std::string>());
    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/1?uploadId=" + pid, std::string()).status, 200);
    EXPECT_EQ(send("POST", "/v1/recordings/m1/audio/multipart/complete?uploadId=" + pid).status, 200);
    EXPECT_TRUE(std::filesystem::exists(standin.recording_file("m1", "pieces/2")));
    EXPECT_EQ(send("PUT", "/v1/recordings/m1/audio/multipart/1?uploadId=nope", std::string("x")).status, 404);
}

// The path ends in the stream and then the chunk number. Each stream counts its own chunks from 1,
// so stream 3 may start while stream 0 is at 2.
TEST_F(StandinTest, ChunksAreHeldJoinedAndAbandoned) {
    standin.set_config({{"max", 5}});
    EXPECT_EQ(json::parse(send("POST", "/v1/recordings/c1/audio/chunks").body), json::parse(R"({"held":[],"max":5})"));
    EXPECT_EQ(send("PUT", "/v1/recordings/c1/audio/chunks/0/1", std::string("abcde")).status, 200);
    EXPECT_EQ(send("PUT", "/v1/recordings/c1/audio/chunks/0/2", std::string("fg")).status, 200);
    EXPECT_EQ(send("PUT", "/v1/recordings/c1/audio/chunks/3/1", std::string("XYZ")).status, 200);
    const auto skipped = send("PUT", "/v1/recordings/c1/audio/chunks/0/4", std::string("z"));
    EXPECT_EQ(skipped.status, 409);
    EXPECT_EQ(skipped.body, "chunk 4 of stream 0 is out of order; next is 3");
    // Chunk 3 is the number that stream 0 expects, so only the size can refuse it: 7 bytes against
    // a max of 5.
    EXPECT_EQ(send("PUT", "/v1/recordings/c1/audio/chunks/0/3", std::string("toolong")).status, 413);
    // Neither refused chunk left a trace: stream 0 holds 5 + 2 = 7 bytes and stream 3 holds 3.
    EXPECT_EQ(json::parse(send("POST", "/v1/recordings/c1/audio/chunks").body),
              json::parse(R"({"held":[{"stream":0,"chunks":[5,2],"reach":7},{"stream":3,"chunks":[3],"reach":3}],"max":5})"));

    // Stream 3 holds 3 bytes, so asking for 4 is refused. The chunks stay as they were, and the
    // next join can still use them.
    EXPECT_EQ(send("POST", "/v1/recordings/c1/audio/chunks/join?client=x",
                   std::string(R"({"mime":"audio/ogg","streams":[{"bytes":7,"stream":0},{"bytes":4,"stream":3}]})"))
                  .status,
              409);
    // A join may take less than a stream holds: 2 of the 3 bytes "XYZ" give "XY".
    EXPECT_EQ(send("POST", "/v1/recordings/c1/audio/chunks/join?client=x",
                   std::string(R"({"mime":"audio/ogg","streams":[{"bytes":7,"stream":0},{"bytes":2,"stream":3}]})"))
                  .status,
              200);
    // Pieces are numbered by the place of the stream in the request, not by the stream's number:
    // stream 3 comes second and becomes piece 2.
    EXPECT_EQ(stored("c1", "pieces/1"), "abcdefg");
    EXPECT_EQ(stored("c1", "pieces/2"), "XY");
    const auto assembled = send("POST", "/v1/recordings/c1/audio/pieces?client=x", std::string(R"({"count":2})"));
    EXPECT_EQ(assembled.status, 200);
    EXPECT_EQ(json::parse(assembled.body), json::parse(R"({"status":"received"})"));
    EXPECT_EQ(stored("c1", "audio"), "abcdefgXY");
    // Pieces 1 and 2 stay in place after they were assembled, so a count of 4 misses only 3 and 4.
    const auto short_of = send("POST", "/v1/recordings/c1/audio/pieces", std::string(R"({"count":4})"));
    EXPECT_EQ(short_of.status, 409);
    EXPECT_EQ(short_of.body, "pieces 3, 4 are not in place");

    // The join did not use up the chunks: the first delete still finds some, and the second has
    // nothing left to delete.
    EXPECT_EQ(send("DELETE", "/v1/recordings/c1/audio/chunks").status, 204);
    EXPECT_EQ(send("DELETE", "/v1/recordings/c1/audio/chunks").status, 404);
    EXPECT_EQ(json::parse(send("POST", "/v1/recordings/c1/audio/chunks").body)["held"], json::array());
}

TEST_F(StandinTest, WholeFilesPiecesAttachmentsAndTheirLimits) {
    standin.set_config({{"wholeLimit", 10}});
    // The limit is inclusive: exactly 10 bytes are taken, and 11 are refused below.
    EXPECT_EQ(send("PUT", "/v1/recordings/w1/audio?interruptions=0&client=x", std::string("0123456789")).status, 200);
    EXPECT_EQ(stored("w1", "audio"), "0123456789");
    EXPECT_EQ(send("PUT", "/v1/recordings/w1/audio?interruptions=0", std::string("0123456789A")).status, 413);
    EXPECT_EQ(send("PUT", "/v1/recordings/w1/audio?piece=3", std::string("p3")).status, 200);
    EXPECT_EQ(stored("w1", "pieces/3"), "p3");
    // The piece decodes to "../x", which is not a number, and is refused instead of being turned
    // into a file name.
    EXPECT_EQ(send("PUT", "/v1/recordings/w1/audio?piece=..%2Fx", std::string("p")).status, 400);

    const auto attached = send("PUT", "/v1/recordings/w1/attachments/a-1", std::string("notes"));
    EXPECT_EQ(attached.status, 201);
    EXPECT_EQ(stored("w1", "attachments/a-1"), "notes");

    // An id that tries to leave the store is kept inside it.
    EXPECT_EQ(send("PUT", "/v1/recordings/..%2F..%2Fescape/audio", std::string("x")).status, 200);
    // The dots are encoded as well as the slashes, so "../../escape" becomes the name of a single
    // folder under recordings.
    EXPECT_TRUE(std::filesystem::exists(standin.store() / "recordings" / "%2E%2E%2F%2E%2E%2Fescape" / "audio"));
    EXPECT_EQ(send("GET", "/v1/nothing").status, 404);
}

TEST_F(StandinTest, BearerTokenIsRequired) {
    EXPECT_EQ(send("POST", "/v1/recordings/a/audio/chunks", {}, {}).status, 401);
    EXPECT_EQ(send("POST", "/v1/recordings/a/audio/chunks", {}, {{"authorization", "Bearer "}}).status, 401);
    Standin strict({"--token", "right"});
    http::Request r;
    r.method = "POST";
    r.url = strict.base() + "/v1/recordings/a/audio/chunks";
    r.headers = {{"authorization", "Bearer wrong"}};
    EXPECT_EQ(client.send(r)->status, 401);
    r.headers = {{"authorization", "Bearer right"}};
    EXPECT_EQ(client.send(r)->status, 200);
}

TEST_F(StandinTest, FaultsApplyInOrderWithSkipAndTimes) {
    standin.set_faults(json::parse(R"([
        {"method": "PUT", "path": "/chunks/0/1$", "skip": 1, "status": 500, "body": "second only", "times": 1},
        {"method": "PUT", "path": "/chunks/0/1$", "status": 503, "body": "busy", "times": 2},
        {"path": "/pieces", "status": 409, "body": "recording belongs to another account"}
    ])"));
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(send("PUT", "/v1/recordings/f/audio/chunks/0/1", std::string("x")).status);
    // First request: rule 1 skips it, rule 2 answers 503; second: rule 1 answers 500; third: rule 2 again.
    EXPECT_EQ(statuses, (std::vector<int>{503, 500, 503, 200}));
    // The third rule names no method and still catches this POST.
    const auto other = send("POST", "/v1/recordings/f/audio/pieces", std::string(R"({"count":1})"));
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, "recording belongs to another account");
    // Requests answered by a fault are logged too: four puts and one post.
    EXPECT_EQ(standin.log().size(), 5u);
}

// A delay holds the answer back once the whole body has come; the route then answers with that body
// as it would have without the delay (the retry tests rely on it), a body above the stand-in's
// reading block included.
TEST_F(StandinTest, DelayedAnswersStillTakeTheirBodies) {
    standin.set_config({{"partSize", 4000}});
    standin.set_faults(json::parse(R"([
        {"method": "PUT", "path": "/audio/multipart/", "delay": 0.2},
        {"method": "PUT", "path": "/audio\\?", "delay": 0.2},
        {"method": "POST", "path": "^/v1/dictation/clean$", "delay": 0.2}
    ])"));
    // Checks only the lower bound, 0.2 s as 200 ms, so a slow machine does not fail the test. The
    // begin and complete calls match no delay rule and go through send directly.
    auto timed = [&](const std::string& method, const std::string& path, std::string body) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = send(method, path, std::move(body));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << path;
        return answer;
    };
    auto begun = json::parse(send("POST", "/v1/recordings/d1/audio/multipart", std::string(R"({"mime":"audio/ogg","totalBytes":3000})")).body);
    const std::string uid = http::percent_encode_component(begun["uploadId"].get<std::string>());
    const std::string part(3000, 'p');
    EXPECT_EQ(timed("PUT", "/v1/recordings/d1/audio/multipart/1?uploadId=" + uid, part).status, 200);
    EXPECT_EQ(send("POST", "/v1/recordings/d1/audio/multipart/complete?uploadId=" + uid).status, 200);
    EXPECT_EQ(stored("d1", "audio"), part);

    std::string whole(3 << 20, '\0');
    // i * 13 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. Adding i
    // / 4096 shifts each block by one from its neighbour, so neighbouring blocks that change
    // places are noticed.
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 13 + i / 4096);
    EXPECT_EQ(timed("PUT", "/v1/recordings/d2/audio?interruptions=0", whole).status, 200);
    EXPECT_EQ(stored("d2", "audio"), whole);

    const auto cleaned = timed("POST", "/v1/dictation/clean", std::string(R"({"text":"held back","language":"en"})"));
    EXPECT_EQ(json::parse(cleaned.body)["text"], "Held back.");
}

// The main page arms dictation only when the profile says so: off unless asked for at start or
// through the settings, and the settings never replace the account itself.
TEST_F(StandinTest, ProfileCarriesDictationOnlyWhenAsked) {
    auto plain = json::parse(send("GET", "/v1/me").body);
    EXPECT_FALSE(plain.contains("dictation"));
    EXPECT_EQ(plain["user"]["id"], "u1");

    // Entries under "me" are added to the profile, except its "user", which is ignored; the
    // account changes only through the separate "user" setting.
    standin.set_config({{"me", {{"dictationOn", false}, {"user", "not this"}}}, {"user", {{"id", "u7"}}}});
    auto set = json::parse(send("GET", "/v1/me").body);
    EXPECT_EQ(set["dictationOn"], false);
    EXPECT_EQ(set["user"], json({{"id", "u7"}}));

    Standin on({"--dictation"});
    http::Request r;
    r.method = "GET";
    r.url = on.base() + "/v1/me";
    r.headers = {{"authorization", "Bearer t"}};
    auto answer = json::parse(client.send(r)->body);
    EXPECT_EQ(answer["dictation"], true);
    EXPECT_EQ(answer["user"]["id"], "u1");
}
// A dictation through the stand-in: a ticket names the speech-to-text peer it was pointed at (and
// nothing is handed out before), the clean-up answers a tidied text, and the device report is kept
// until a report takes the change typed elsewhere.
TEST_F(StandinTest, DictationTicketsCleanUpAndTheDeviceReport) {
    const std::string ask = R"({"surface":"windows","build":"1"})";
    auto none = send("POST", "/v1/dictation/key", ask);
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(json::parse(none.body)["detail"]["code"], "no_stt");

    standin.set_config({{"sttUrl", "ws://127.0.0.1:9/stream"}});
    auto a = json::parse(send("POST", "/v1/dictation/key", ask).body);
    // Asked twice with the same body, because each ticket must carry a key of its own.
    auto b = json::parse(send("POST", "/v1/dictation/key", ask).body);
    EXPECT_EQ(a["engine"], "soniox");
    EXPECT_EQ(a["url"], "ws://127.0.0.1:9/stream");
    EXPECT_EQ(a["terms"], json::array());
    ASSERT_TRUE(a["key"].is_string());
    EXPECT_NE(a["key"], b["key"]);

    // The text before the cursor joins as the raw text joins: a space after a word or a sentence,
    // none after white space or an opening mark, nor before punctuation.
    struct Clean {
        // Kept as json so that a case can also send null or a number; 42 is treated as no text
        // before the cursor.
        json before;
        std::string said, clean;
    };
    // "what are you" after "Hello there." gains a leading space, a capital and a full stop. "ok?"
    // keeps its own mark, ", then" gets neither space nor capital, and empty speech stays empty
    // without a full stop.
    const Clean cleans[] = {
        {nullptr, "  hello   there ", "Hello there."}, {nullptr, "ok?", "Ok?"}, {nullptr, "", ""},
        {nullptr, "3 items", "3 items."},             {"Hello there.", "what are you", " What are you."},
        {"", "what", "What."},                        {"Hello there. ", "what", "What."},
        {"see (", "page two", "Page two."},           {"and", ", then", ", then."},
        {"Hello there.", "", ""},                     {42, "what", "What."},
    };
    for (const auto& c : cleans) {
        json ask = {{"text", c.said}, {"language", "en"}, {"before", c.before}};
        auto answer = json::parse(send("POST", "/v1/dictation/clean", ask.dump()).body);
        EXPECT_EQ(answer, json({{"text", c.clean}, {"tripped", false}, {"off", false}})) << c.said << " after " << c.before;
    }
    // A missing text is an error, unlike the empty text in the table above.
    EXPECT_EQ(send("POST", "/v1/dictation/clean", std::string(R"({"language":"en"})")).status, 400);

    EXPECT_EQ(json::parse(send("GET", "/v1/me/dictation/device").body), json({{"wanted", nullptr}, {"wantedAt", nullptr}}));
    standin.set_config({{"deviceWanted", {{"tick", true}}}, {"deviceWantedAt", 1700}});
    EXPECT_EQ(json::parse(send("GET", "/v1/me/dictation/device").body), json({{"wanted", {{"tick", true}}}, {"wantedAt", 1700}}));
    // A report whose "took" is null only tells the device's state, so the wanted change stays.
    EXPECT_EQ(send("PUT", "/v1/me/dictation/device", std::string(R"({"surface":"windows","tick":false,"took":null})")).status, 200);
    EXPECT_EQ(json::parse(send("GET", "/v1/me/dictation/device").body)["wantedAt"], 1700);
    // This report names 1700, the wantedAt of the pending change, and so clears it.
    EXPECT_EQ(send("PUT", "/v1/me/dictation/device", std::string(R"({"surface":"windows","tick":true,"took":1700})")).status, 200);
    EXPECT_EQ(json::parse(send("GET", "/v1/me/dictation/device").body)["wanted"], nullptr);
}
}  // namespace
}  // namespace mivo
