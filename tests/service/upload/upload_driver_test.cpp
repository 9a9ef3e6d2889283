// upload_recording against the stand-in: which road a recording takes, what reaches the
// service byte for byte, the retry rule on the virtual clock, and the failure texts.
#include <gtest/gtest.h>

#include "service/client/live_list.hpp"
#include "service/client/upload_driver.hpp"
#include "service/client/whole_file_upload.hpp"
#include "tests/service/upload/upload_fixture.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo::service::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The query that request() below leads to: its interruptions, duration and client in this order,
// with the space of "desk app" written as %20. Tests compare whole addresses with it as text, so a
// value changed in request() must be changed here too.
constexpr const char* kQuery = "interruptions=1&durationSec=61.25&client=desk%20app";

// Drives run_upload against the fixture's server and reads the outcome from four sides: the
// result, the server's log of requests, the pauses noted by clock_ and the progress noted by
// events_. The log grows through a whole test, so a test with several uploads notes its length
// first and looks at the difference.
class UploadDriverTest : public StandinTest {
protected:
    // Two details matter to the tests. The address ends in "//", yet the expected paths begin with
    // a single "/v1", so the driver has to cut trailing slashes. And mime stays unset, for which
    // the driver sends audio/mp4 even for an .ogg file; a test that expects audio/ogg sets r.mime
    // itself.
    records::UploadRequest request(const fs::path& path, std::string id = "rec-1") {
        records::UploadRequest r;
        r.api_base = standin_.base() + "//";
        r.token.value = "tok";
        r.recording_id = std::move(id);
        r.path = path.string();
        r.interruptions = 1;
        r.duration_sec = 61.25;
        r.client = "desk app";
        r.lang = "en";
        return r;
    }

    // Takes a new env() for each run. A test that needs other client limits changes its own copy
    // and calls run_upload directly, as the time-out test does.
    Result<records::Uploaded> upload(const records::UploadRequest& r) { return run_upload(env(), r); }

    // Writes over a file of the same name, which tests use to change the size between two uploads.
    // Where several files end up joined, they are given different seeds, so that pieces put
    // together in the wrong order would not compare equal.
    fs::path recording(const std::string& name, std::size_t size, std::uint64_t seed = 7) {
        const fs::path p = recordings() / name;
        write_file(p, random_bytes(size, seed));
        return p;
    }

    // The "sent" of every progress event, checking the event's form on the way.
    std::vector<std::uint64_t> progress(std::uint64_t total, const std::string& id = "rec-1") {
        // Takes the events out of events_, so a test gets its progress once. The checks here are
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so cannot
        // stand in a function that returns one.
        std::vector<std::uint64_t> sent;
        for (const auto& [name, payload] : events_.take()) {
            EXPECT_EQ(name, "mivo://upload-reach");
            const auto p = json::parse(payload);
            EXPECT_EQ(p["recordingId"], id);
            EXPECT_EQ(p["total"], total);
            EXPECT_LE(p["sent"].get<std::uint64_t>(), total);
            sent.push_back(p["sent"]);
        }
        return sent;
    }
};

TEST_F(UploadDriverTest, OneFileGoesInOnePutWithItsQueryAndHeaders) {
    const auto file = recording("m1.ogg", 10000);
    auto done = upload(request(file));
    // The text after << is evaluated when the assertion fails and not otherwise, so error() is not
    // asked of a result that holds a value. The same form is used throughout these tests.
    ASSERT_TRUE(done) << done.error();
    // The two fields have different sources: the byte count is that of the file sent, the status
    // is taken from the service's answer. AFinalAnswerThatIsNotAnAnswerLeavesBytesAlone shows the
    // count standing without the status.
    EXPECT_EQ(records::serialize_upload_answer(*done), R"({"bytes":10000,"status":"received"})");
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, std::string("/v1/recordings/rec-1/audio?") + kQuery);
    // The whole list is compared, in order, so a header added, dropped or moved by the driver
    // fails here.
    EXPECT_EQ(seen[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"authorization", "Bearer tok"}, {"x-mivo-lang", "en"}, {"content-type", "audio/mp4"}}));
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
    EXPECT_TRUE(events_.take().empty());  // the one-request road shows no progress
}

TEST_F(UploadDriverTest, IdsGoIntoThePathAsOneSegment) {
    const auto file = recording("m1.ogg", 5000);
    // Each of the three signs would change the address if it went in as it is: "/" would begin a
    // new segment, "?" the query and "#" a fragment. They have to arrive as %2F, %3F and %23.
    auto r = request(file, "a/b?c#d");
    r.lang.reset();
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, std::string("/v1/recordings/a%2Fb%3Fc%23d/audio?") + kQuery);
    // Without a language the header is still sent, with an empty value, and keeps its place in the
    // list.
    EXPECT_EQ(seen[0].headers[1], (std::pair<std::string, std::string>{"x-mivo-lang", ""}));
    // The server files the recording under the segment as it stood in the address, so the escaped
    // form is the name to look up.
    EXPECT_EQ(stored("a%2Fb%3Fc%23d", "audio"), test_support::read_file(file));
}

TEST_F(UploadDriverTest, RefusedBeforeAnythingIsSent) {
    const auto inside = recording("m1.ogg", 5000);
    // The file really exists, so the two cases that name it are refused for where it lies and not
    // because nothing is there.
    write_file(standin_.temp() / "outside.ogg", "secret");
    struct Case {
        std::string base;
        std::string path;
        std::string text;
    };
    // Plain http is refused for another host, ftp even for this computer. For an address with a
    // query or fragment the text repeats scheme and host alone: port, path and the value after
    // "sig=" must not show up in it. The last case begins with the recordings folder and leaves it
    // through "..", so comparing the beginning of the path as text would not be enough to refuse
    // it.
    const std::vector<Case> cases = {
        {"http://api.example.com/", inside.string(),
         "upload failed: the service address must use https (plain http only to this computer): http://api.example.com"},
        {"ftp://127.0.0.1/", inside.string(),
         "upload failed: the service address must use https (plain http only to this computer): ftp://127.0.0.1"},
        {standin_.base() + "/api?sig=QUERYSECRET&k=1", inside.string(),
         "upload failed: the service address holds a query or a fragment (a \"?\" or \"#\"), which Mivo cannot put "
         "its paths after; give it without them: http://127.0.0.1"},
        {standin_.base() + "#v1", inside.string(),
         "upload failed: the service address holds a query or a fragment (a \"?\" or \"#\"), which Mivo cannot put "
         "its paths after; give it without them: http://127.0.0.1"},
        {standin_.base(), (standin_.temp() / "outside.ogg").string(),
         "refused: " + (standin_.temp() / "outside.ogg").string() +
             " is neither inside Mivo's data folder nor a file picked in this run"},
        {standin_.base(), (recordings() / ".." / ".." / "outside.ogg").string(),
         "refused: " + (recordings() / ".." / ".." / "outside.ogg").string() +
             " is neither inside Mivo's data folder nor a file picked in this run"},
    };
    for (const auto& c : cases) {
        auto r = request(c.path);
        r.api_base = c.base;
        auto done = upload(r);
        ASSERT_FALSE(done) << c.base;
        EXPECT_EQ(done.error(), c.text);
    }
    // Looked at once after the loop: the log has to be empty over all six cases together.
    EXPECT_TRUE(standin_.log().empty());
}

// A sound file the person picked to import is sent whole from where it lies, and alone: files that
// look like its stretches beside it were never picked, so they are neither looked for nor sent.
TEST_F(UploadDriverTest, AFilePickedInThisRunIsSentAloneFromWhereItLies) {
    const fs::path talk = standin_.temp() / "Music" / "talk.m4a";
    write_file(talk, random_bytes(30000, 3));
    write_file(standin_.temp() / "Music" / "segments" / "talk" / "1.m4a", "not picked");
    write_file(standin_.temp() / "Music" / "other.m4a", "not picked either");
    picked_.add(talk);
    // Being picked must be enough to keep the upload to one file, whether or not the request says
    // single_file. Each run has its own id, so the second comparison cannot be met by what the
    // first run stored.
    for (bool single : {true, false}) {
        auto r = request(talk, single ? "imp-1" : "imp-2");
        r.single_file = single;
        auto done = upload(r);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->bytes, 30000u);
        EXPECT_EQ(stored(r.recording_id, "audio"), test_support::read_file(talk));
    }
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string("PUT /v1/recordings/imp-1/audio?") + kQuery,
                                                 std::string("PUT /v1/recordings/imp-2/audio?") + kQuery}));
    // Picking covers the file and not its folder: other.m4a lies right beside the picked one and
    // is refused, and the count of two below shows that no request went out for it.
    auto other = upload(request(standin_.temp() / "Music" / "other.m4a", "imp-3"));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().starts_with("refused: ")) << other.error();
    EXPECT_EQ(paths().size(), 2u);
}

// A picked sound file is sent as it was when its sound was judged: one that grew or was written since
// (a recording still being made) is refused before anything is sent, with a sentence.
TEST_F(UploadDriverTest, APickedFileThatChangedSinceItWasJudgedIsNotSent) {
    const fs::path talk = standin_.temp() / "Music" / "growing.aac";
    write_file(talk, random_bytes(20000, 3));
    // The stamp ties the permission to the file's state at this moment. The bytes appended below
    // make 20000 into 21000, and the refusal has to name both sizes.
    picked_.add(talk, stamp_of(talk));
    auto r = request(talk, "imp-g");
    r.single_file = true;
    // Grows after the judgement: 1/20 of its bytes more.
    std::ofstream(talk, std::ios::binary | std::ios::app) << random_bytes(1000, 4);
    auto done = upload(r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "refused: " + talk.string() +
                                " changed after Mivo checked its sound (20000 bytes then, 21000 bytes now), so what would be "
                                "sent is not what was checked; import it again to send it as it is now");
    EXPECT_TRUE(standin_.log().empty());
    // Judged again as it is now (picked again), it goes; so does a file picked to attach, which was
    // never judged; picking it to attach keeps the stamp its sound was judged at.
    picked_.add(talk, stamp_of(talk));
    // Adds the same path without a stamp. If this replaced the entry instead of keeping its stamp,
    // the check after the next append would let the changed file through.
    picked_.add(talk);
    done = upload(r);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->bytes, 21000u);
    // One byte more than the 21000 that were judged last, and the upload is refused again,
    // although this very file was sent a moment ago.
    std::ofstream(talk, std::ios::binary | std::ios::app) << "x";
    EXPECT_FALSE(upload(r));
    const fs::path plan = standin_.temp() / "plan.ogg";
    write_file(plan, random_bytes(100, 5));
    picked_.add(plan);
    std::ofstream(plan, std::ios::binary | std::ios::app) << "x";
    // The file has grown from 100 to 101 bytes since it was picked and is still sent, as there is
    // no stamp to hold it against.
    EXPECT_TRUE(upload(request(plan, "imp-p")));
}

// The path lies inside the recordings folder, so it passes the check of its place and the upload
// fails at the file itself. The reason is the system's own text for a file that does not exist.
TEST_F(UploadDriverTest, MissingFileFailsBeforeAnyRequest) {
    const auto path = recordings() / "gone.ogg";
    auto done = upload(request(path));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no audio at " + path.string() + ": No such file or directory");
    EXPECT_TRUE(standin_.log().empty());
}

// One row of the retry table. A pause comes between two attempts and not after the last, so pauses
// is one shorter than requests: three requests go with 4s and 8s, a single request with none.
struct RetryCase {
    const char* name;
    json faults;
    bool succeeds;
    std::string text;  // the failure, or its beginning for transport failures
    std::size_t requests;
    std::vector<std::chrono::seconds> pauses;
};

TEST_F(UploadDriverTest, ServerErrorsAndTransportFailuresAreTriedAgainWithGrowingPauses) {
    // A fault with "times" is used up after that many matching requests; one without it goes on
    // answering. In the row with 502 and a reset, the first two PUTs use up the 502 and the third
    // meets the reset, so the failure told is "no answer" and not the 502. A 404 or 409 is final,
    // so one request is the whole upload.
    const std::vector<RetryCase> cases = {
        {"503 then success", json::array({{{"method", "PUT"}, {"status", 503}, {"body", "busy"}, {"times", 1}}}), true, "", 2, {4s}},
        {"two 500 then success", json::array({{{"method", "PUT"}, {"status", 500}, {"times", 2}}}), true, "", 3, {4s, 8s}},
        {"503 three times",
         json::array({{{"method", "PUT"}, {"status", 503}, {"body", "busy"}}}),
         false,
         "upload failed: HTTP 503 Service Unavailable: busy (after 3 attempts)",
         3,
         {4s, 8s}},
        {"404 is final at once",
         json::array({{{"method", "PUT"}, {"status", 404}, {"body", "nope"}}}),
         false,
         "upload rejected: HTTP 404 Not Found: nope",
         1,
         {}},
        {"server error then a reset: the last failure is told",
         json::array({{{"method", "PUT"}, {"status", 502}, {"times", 2}}, {{"method", "PUT"}, {"dropBeforeAnswer", true}}}),
         false,
         "upload failed: no answer",
         3,  // the reset on the connection the 502 kept is not sent again behind the count's back
         {4s, 8s}},
        {"409 naming another account",
         json::array({{{"method", "PUT"}, {"status", 409}, {"body", "belongs to another account"}}}),
         false,
         "upload rejected: HTTP 409 Conflict: belongs to another account",
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.set_faults(c.faults);
        const auto file = recording("m1.ogg", 3000);
        // The server's log runs on through all rows, so each row counts what was added since this
        // point.
        const std::size_t before = standin_.log().size();
        auto done = upload(request(file));
        if (c.requests) {
            EXPECT_EQ(standin_.log().size() - before, c.requests);
        }
        // Reading the pauses also clears them, without which the next row would find these in
        // front of its own. They are noted by the virtual clock, so the 12 seconds of a row with
        // three attempts are not waited out.
        EXPECT_EQ(clock_.take_pauses(), c.pauses);
        if (c.succeeds) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
        } else {
            ASSERT_FALSE(done);
            // Compares as much of the error as the row gives. For the reset that is the beginning,
            // since words about the connection follow it.
            EXPECT_EQ(done.error().substr(0, c.text.size()), c.text);
            // A failure that came after pauses has to say that it took three attempts. One without
            // pauses was final at once and carries no count.
            EXPECT_TRUE(done.error().ends_with(" (after 3 attempts)") || c.pauses.empty()) << done.error();
        }
    }
}

// A request answered with a failing status leaves one log line, as one that got no answer does:
// its method, its address's path alone, the status and the answer's first words.
TEST_F(UploadDriverTest, EveryRequestAnsweredWithAFailingStatusIsLoggedOnce) {
    // The beginning that the expected lines share. It ends the address at "/audio", although the
    // request itself carries kQuery, and the search for "interruptions" below checks the same from
    // the other side.
    const std::string put = "[mivo] warning upload: the request failed: PUT " + standin_.base() + "/v1/recordings/rec-1/audio answered ";
    struct Case {
        const char* name;
        json faults;
        std::string lines;
    };
    // One line for each failing answer and none for a success: three 502s give three lines, a 503
    // followed by a success gives one. An address inside the answer's words is cut like the
    // request's own, so "?sig=SECRET" is gone from the 307 line while the words around it stay.
    const std::vector<Case> cases = {
        {"502 three times", json::array({{{"method", "PUT"}, {"status", 502}}}),
         put + "HTTP 502 Bad Gateway\n" + put + "HTTP 502 Bad Gateway\n" + put + "HTTP 502 Bad Gateway\n"},
        {"503 then taken", json::array({{{"method", "PUT"}, {"status", 503}, {"body", "busy"}, {"times", 1}}}),
         put + "HTTP 503 Service Unavailable: busy\n"},
        {"a redirect, whose words the page never gets",
         json::array({{{"method", "PUT"}, {"status", 307}, {"body", "see https://h.example/p?sig=SECRET there"}}}),
         put + "HTTP 307 Temporary Redirect: see https://h.example/p there\n"},
        {"taken at once", json::array(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.set_faults(c.faults);
        ::testing::internal::CaptureStderr();
        (void)upload(request(recording("m1.ogg", 100)));
        const std::string log = mivo::test::without_log_times(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(log, c.lines);
        EXPECT_EQ(log.find("interruptions"), std::string::npos) << log;
        (void)clock_.take_pauses();
    }
}

TEST_F(UploadDriverTest, ARefusalWhoseBodyBreaksOffCountsAsItsStatus) {
    // Four bytes of the body arrive, {"st, and they are what the error quotes. The status was
    // already known when the body broke off, so the refusal is final: one request, no pause. A
    // success that breaks off is treated differently, as the next test shows.
    standin_.set_faults(json::array(
        {{{"method", "PUT"}, {"status", 404}, {"body", R"({"status":"received"})"}, {"cutBodyAfter", 4}}}));
    const std::size_t before = standin_.log().size();
    auto done = upload(request(recording("m1.ogg", 100)));
    EXPECT_EQ(standin_.log().size() - before, 1u);
    EXPECT_TRUE(clock_.take_pauses().empty());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "upload rejected: HTTP 404 Not Found: {\"st");
}

// A success is only a success once its whole answer has come: one whose body breaks off, claims
// 2 GB or never ends (a hostile or broken peer on the way) has not told that the file arrived.
TEST_F(UploadDriverTest, ASuccessWhoseBodyIsNotWholeIsAFailedUploadTriedAgain) {
    struct Case {
        const char* name;
        json fault;
    };
    // Three ways for a 200 to come without its whole body. 2147483648 is 2^31, one more than a
    // signed 32-bit number holds. The endless body means that the client has to stop reading by
    // itself, or the test would not come to an end.
    const Case cases[] = {
        {"a body that breaks off", {{"method", "PUT"}, {"status", 200}, {"body", R"({"status":"received"})"}, {"cutBodyAfter", 4}}},
        {"a length of 2 GB", {{"method", "PUT"}, {"status", 200}, {"claimLength", 2147483648LL}}},
        {"a chunked body without end", {{"method", "PUT"}, {"status", 200}, {"endlessBody", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every attempt answered so: the upload fails after its three attempts.
        standin_.set_faults(json::array({c.fault}));
        std::size_t before = standin_.log().size();
        ::testing::internal::CaptureStderr();
        auto done = upload(request(recording("m1.ogg", 100)));
        // Read before the first ASSERT below. GoogleTest allows one capture of stderr at a time,
        // so a return from the test with this one still open would break the next capture.
        const std::string log = mivo::test::without_log_times(::testing::internal::GetCapturedStderr());
        // All three faults lead to the same count: an answer of 200 that is not whole uses up an
        // attempt just as a 503 does.
        EXPECT_EQ(standin_.log().size() - before, 3u);
        EXPECT_EQ(clock_.take_pauses(), (std::vector<std::chrono::seconds>{4s, 8s}));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("upload failed: the answer did not arrive whole: no answer: the ")) << done.error();
        EXPECT_TRUE(done.error().ends_with(" (after 3 attempts)")) << done.error();
        // A sentence of what happened: the request's address, its query and libcurl's words go to the
        // log (the address's path alone), never into the text the page gets.
        EXPECT_EQ(done.error().find("://"), std::string::npos) << done.error();
        EXPECT_EQ(done.error().find("interruptions"), std::string::npos) << done.error();
        // Compares the beginning alone, because what follows the address is libcurl's description,
        // which these tests do not fix.
        EXPECT_TRUE(log.starts_with("[mivo] warning upload: the request failed: no answer: request or response body error for url (" +
                                    standin_.base() + "/v1/recordings/rec-1/audio): "))
            << log;
        EXPECT_EQ(log.find("interruptions"), std::string::npos) << log;

        // Once: the next attempt is the upload.
        json once = c.fault;
        // The same fault, now used up by the first attempt. The second attempt meets the server's
        // ordinary answer, which makes two requests and the single pause of 4s.
        once["times"] = 1;
        standin_.set_faults(json::array({once}));
        // Noted anew, since the three requests of the first half are in the log by now.
        before = standin_.log().size();
        // Replaces the 100-byte m1.ogg by one of 3000 bytes, so the count in the answer belongs to
        // this upload and not to the one before.
        const auto file = recording("m1.ogg", 3000);
        done = upload(request(file));
        EXPECT_EQ(standin_.log().size() - before, 2u);
        EXPECT_EQ(clock_.take_pauses(), (std::vector<std::chrono::seconds>{4s}));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(records::serialize_upload_answer(*done), R"({"bytes":3000,"status":"received"})");
    }
}

TEST_F(UploadDriverTest, TheServicesJsonWordsReachTheFailureCleaned) {
    standin_.set_faults(json::array({{{"method", "PUT"},
                                      {"status", 400},
                                      {"contentType", "application/json"},
                                      {"body", R"({"error":"<img src=x onerror=alert(1)>\u001b[2J\u001b[31mboom"})"}}}));
    auto done = upload(request(recording("m1.ogg", 100)));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "upload rejected: HTTP 400 Bad Request: boom");

    // The pieces request's own text for pieces not in place yet.
    standin_.set_faults(json::array({{{"path", "/audio/pieces"}, {"status", 409}, {"body", R"({"message":"piece \u001b[1m2\u001b[0m is missing"})"}}}));
    // The recording and its one stretch make two pieces. The words come from "message" here, where
    // the first half had "error", and a 409 to the pieces request reads "upload failed" with the
    // number of pieces instead of "upload rejected".
    auto r = request(recordings() / "m2.ogg");
    write_file(recordings() / "m2.ogg", random_bytes(100));
    write_file(recordings() / "segments" / "m2" / "1.ogg", random_bytes(100, 8));
    done = upload(r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "upload failed: the 2 pieces are not all in place yet: piece 2 is missing");
}

TEST_F(UploadDriverTest, AnswersSlowerThanTheRequestLimitTimeOut) {
    standin_.set_faults(json::array({{{"method", "PUT"}, {"delay", 1.5}}}));
    auto e = env();
    // Well below the delay of 1.5 seconds, so each of the three attempts runs out. This limit
    // passes in real time, unlike the pauses between the attempts.
    e.client.total_timeout = 300ms;
    const auto file = recording("m1.ogg", 3000);
    auto r = request(file);
    auto done = run_upload(e, r);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("upload failed: timed out")) << done.error();
    EXPECT_TRUE(done.error().ends_with(" (after 3 attempts)")) << done.error();
}

TEST_F(UploadDriverTest, TooLargeForOneRequestGoesMultipartWithProgress) {
    // Above wholeLimit the server answers 413 to the single PUT, and the driver then turns to
    // multipart. 10000 bytes in parts of 4000 make 4000, 4000 and 2000, so six requests follow one
    // another: the refused PUT, the begin, three parts and the complete.
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}});
    const auto file = recording("m1.ogg", 10000);
    auto done = upload(request(file));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->bytes, 10000u);
    EXPECT_EQ(done->status, "received");
    const auto p = paths();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0], std::string("PUT /v1/recordings/rec-1/audio?") + kQuery);
    EXPECT_EQ(p[1], "POST /v1/recordings/rec-1/audio/multipart");
    const auto log = standin_.log();
    EXPECT_EQ(log[1]["contentLength"], "39");  // {"mime":"audio/mp4","totalBytes":10000}
    // The server chooses the id, so it is read from the first part's address; the 9 is the length
    // of "uploadId=". The later addresses are then held against it, which shows that one id is
    // used throughout.
    const std::string id = p[2].substr(p[2].find("uploadId=") + 9);
    EXPECT_EQ(p[2], "PUT /v1/recordings/rec-1/audio/multipart/1?uploadId=" + id);
    EXPECT_EQ(p[3], "PUT /v1/recordings/rec-1/audio/multipart/2?uploadId=" + id);
    EXPECT_EQ(p[4], "PUT /v1/recordings/rec-1/audio/multipart/3?uploadId=" + id);
    EXPECT_EQ(p[5], "POST /v1/recordings/rec-1/audio/multipart/complete?uploadId=" + id + "&" + kQuery);
    const auto seen = this->seen();
    // The complete request has no body and says so with a length of 0. Parts are sent as
    // application/octet-stream; the type of the sound was given once, in the begin request.
    EXPECT_EQ(seen[5].headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"authorization", "Bearer tok"}, {"x-mivo-lang", "en"}, {"content-length", "0"}}));
    EXPECT_EQ(seen[2].headers.back(), (std::pair<std::string, std::string>{"content-type", "application/octet-stream"}));
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
    // The 0 is reported before the first part and each later number after a part has gone. The
    // refused PUT at the start leaves no event.
    EXPECT_EQ(progress(10000), (std::vector<std::uint64_t>{0, 4000, 8000, 10000}));
}

TEST_F(UploadDriverTest, UploadIdsAreEncodedInPartAndCompleteAddresses) {
    // Ids of this style may hold "/", "+" and "=", which have a meaning of their own in an
    // address. They have to be escaped both for the parts and for the complete request.
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}, {"uploadIdStyle", "base64"}});
    const auto file = recording("m1.ogg", 5000);
    auto done = upload(request(file));
    ASSERT_TRUE(done) << done.error();
    for (const auto& p : paths()) {
        const auto at = p.find("uploadId=");
        if (at == std::string::npos) continue;
        // The id ends at the next "&" in the complete address, where kQuery follows, and at the
        // end of the text in a part's address. Addresses without an id, the first PUT and the
        // begin, were skipped above.
        const std::string id = p.substr(at + 9, p.find('&', at) == std::string::npos ? std::string::npos : p.find('&', at) - at - 9);
        EXPECT_EQ(id.find_first_of("/+="), std::string::npos) << p;
    }
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
}

TEST_F(UploadDriverTest, FortyEightMebibytesIsTheLargestSingleRequest) {
    standin_.set_config({{"partSize", 16 << 20}});
    const auto at_limit = recordings() / "at.ogg";
    const auto above = recordings() / "above.ogg";
    // The comma operator writes a short file first and then hands its path to resize_file, which
    // fills the rest with zeros. 50331648 is 48 times 1048576; the second file is one byte longer.
    fs::resize_file((write_file(at_limit, "head"), at_limit), 50'331'648);
    fs::resize_file((write_file(above, "head"), above), 50'331'649);

    auto one = upload(request(at_limit, "at"));
    ASSERT_TRUE(one) << one.error();
    auto many = upload(request(above, "above"));
    ASSERT_TRUE(many) << many.error();
    const auto p = paths();
    // One PUT for the file at the limit. For the other a begin, four parts and a complete: three
    // parts of 16 MiB make exactly 48 MiB, and the one byte left over needs a fourth. No single
    // PUT is tried for it, so the driver applies this limit by itself without waiting for a 413.
    ASSERT_EQ(p.size(), 1u + 1 + 4 + 1);
    EXPECT_TRUE(p[0].starts_with("PUT /v1/recordings/at/audio?"));
    EXPECT_EQ(p[1], "POST /v1/recordings/above/audio/multipart");
    EXPECT_EQ(fs::file_size(standin_.store() / "recordings" / "at" / "audio"), 50'331'648u);
    EXPECT_EQ(stored("above", "audio"), test_support::read_file(above));
}

TEST_F(UploadDriverTest, ConnectionResetInTheMiddleOfAPartIsTriedAgain) {
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}});
    // The paths in faults are patterns, hence the escaped "?". The connection breaks after 1000 of
    // the second part's 4000 bytes, and it does so once.
    standin_.set_faults(json::array({{{"method", "PUT"}, {"path", "/audio/multipart/2\\?"}, {"dropAfterBytes", 1000}, {"times", 1}}}));
    const auto file = recording("m1.ogg", 10000);
    auto done = upload(request(file));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(standin_.log().size(), 7u);  // the reset part went twice
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
    const auto sent = progress(10000);
    EXPECT_EQ(sent.back(), 10000u);
    // The part that broke is sent from its beginning again, and the progress must not step back
    // while that happens. The exact numbers are left open; their order and the final 10000 are
    // not.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
}

TEST_F(UploadDriverTest, PlansThatDoNotFitTheFileSendNoPart) {
    standin_.set_config({{"wholeLimit", 1000}});
    const auto file = recording("m1.ogg", 10000);
    struct Case {
        std::string body;
        std::string text;
    };
    // A plan fits when totalParts is the file's size divided by partSize, rounded up: 10000 by
    // 4000 gives 3, so 5 is refused, and so is a plan that gives no number. A size of 0 would have
    // nothing to divide by, and one-byte parts would need 10000 and not 4294967295. A key given
    // twice, a body that is not JSON and a negative size already fail when the answer is read.
    const std::vector<Case> cases = {
        {R"({"uploadId":"u","partSize":4000,"totalParts":5,"have":[]})",
         "upload failed: the server wants Some(5) parts of 4000 bytes for a 10000-byte file"},
        {R"({"uploadId":"u","partSize":0,"totalParts":1,"have":[]})",
         "upload failed: the server wants Some(1) parts of 0 bytes for a 10000-byte file"},
        {R"({"uploadId":"u","partSize":4000,"have":[]})",
         "upload failed: the server wants None parts of 4000 bytes for a 10000-byte file"},
        {R"({"uploadId":"u","partSize":1,"totalParts":4294967295,"have":[]})",
         "upload failed: the server wants Some(4294967295) parts of 1 bytes for a 10000-byte file"},
        {R"({"uploadId":"u","uploadId":"v","partSize":4000,"totalParts":3,"have":[]})",
         "upload failed: the answer to begin was not readable: "},
        {R"(<html>busy</html>)", "upload failed: the answer to begin was not readable: "},
        {R"({"uploadId":"u","partSize":-4000,"totalParts":3,"have":[]})",
         "upload failed: the answer to begin was not readable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The "$" holds this fault to the begin address. The PUT before it is left to the server,
        // whose wholeLimit refuses it, and that is what brings the driver to ask for a plan.
        standin_.set_faults(json::array({{{"method", "POST"}, {"path", "/audio/multipart$"}, {"status", 200}, {"body", c.body}}}));
        const std::size_t before = standin_.log().size();
        auto done = upload(request(file));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.text)) << done.error();
        EXPECT_EQ(standin_.log().size() - before, 2u);  // the 413'd PUT and the begin; no part
    }
}

TEST_F(UploadDriverTest, AHugePartSizeThatStillFitsSendsTheFileInOnePart) {
    standin_.set_config({{"wholeLimit", 1000}});
    const auto file = recording("m1.ogg", 10000);
    // One part of "2^62 bytes" for a 10 000-byte file is a plan that fits: the part is the file.
    standin_.set_faults(json::array({{{"method", "POST"},
                                      {"path", "/audio/multipart$"},
                                      {"status", 200},
                                      {"body", R"({"uploadId":"nope","partSize":4611686018427387904,"totalParts":1,"have":[]})"}},
                                     {{"method", "PUT"}, {"path", "/multipart/1\\?"}, {"status", 200}},
                                     {{"method", "POST"}, {"path", "/complete"}, {"status", 200}, {"body", "{}"}}}));
    auto done = upload(request(file));
    ASSERT_TRUE(done) << done.error();
    // Entry 2 is the part, after the refused PUT and the begin. Its length is what the file has
    // left and not the part size of the plan, which is far larger. The faults answer the part and
    // the complete as well, because the server did not hand out the id "nope".
    EXPECT_EQ(standin_.log()[2]["contentLength"], "10000");
}

TEST_F(UploadDriverTest, AConflictStartsTheMultipartUploadOverOnce) {
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}});
    const auto file = recording("m1.ogg", 10000);

    // Once: the second run finds every part held and only completes.
    standin_.set_faults(json::array({{{"path", "/complete"}, {"status", 409}, {"body", "the upload must start over"}, {"times", 1}}}));
    auto done = upload(request(file));
    ASSERT_TRUE(done) << done.error();
    auto p = paths();
    // The usual six requests, then one more begin and one more complete. The begin's answer lists
    // the parts already held, so none of the three is sent a second time.
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[6], "POST /v1/recordings/rec-1/audio/multipart");
    EXPECT_TRUE(p[7].starts_with("POST /v1/recordings/rec-1/audio/multipart/complete?"));
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(file));
    // The second 10000 comes from the second run, which starts counting at the bytes the server
    // already holds instead of at 0.
    EXPECT_EQ(progress(10000), (std::vector<std::uint64_t>{0, 4000, 8000, 10000, 10000}));

    // Twice: the fixed text with the second conflict.
    standin_.set_faults(json::array({{{"path", "/complete"}, {"status", 409}, {"body", "the upload must start over"}}}));
    // Another id and other bytes, so nothing held from the first half plays a part. The fault has
    // no "times" now: the complete of the second run meets a conflict too, and the driver gives up
    // instead of starting a third.
    auto again = upload(request(recording("m2.ogg", 10000, 9), "rec-2"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "upload failed: the upload had to start over and did not finish: the upload must start over");
}

TEST_F(UploadDriverTest, SeveralFilesGoAsNumberedPiecesThenThePiecesRequest) {
    auto r = request(recording("R.ogg", 7000, 1));
    r.mime = "audio/ogg";
    const auto seg = recordings() / "segments" / "R";
    // Written out of order on purpose. The pieces follow the number in the name, after the
    // recording itself: R.ogg, 1.OGG, 2.ogg, which adds up to 7000 + 2000 + 3000 = 12000 bytes.
    // The extension counts in capitals as well, and notes.txt is passed over.
    write_file(seg / "2.ogg", random_bytes(3000, 3));
    write_file(seg / "1.OGG", random_bytes(2000, 2));
    write_file(seg / "notes.txt", "x");
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(records::serialize_upload_answer(*done), R"({"bytes":12000,"status":"received"})");
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/v1/recordings/rec-1/audio?piece=1");
    EXPECT_EQ(seen[1].path, "/v1/recordings/rec-1/audio?piece=2");
    EXPECT_EQ(seen[2].path, "/v1/recordings/rec-1/audio?piece=3");
    EXPECT_EQ(seen[0].headers.back(), (std::pair<std::string, std::string>{"content-type", "audio/ogg"}));
    // The recording's query goes with the request that puts the pieces together. The PUTs before
    // it carry their piece number and nothing else.
    EXPECT_EQ(seen[3].path, std::string("/v1/recordings/rec-1/audio/pieces?") + kQuery);
    EXPECT_EQ(seen[3].headers, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok"},
                                                                                 {"x-mivo-lang", "en"},
                                                                                 {"x-mivo-knows", "401,404,410,413,422"},
                                                                                 {"content-type", "application/json"}}));
    EXPECT_EQ(standin_.log()[3]["contentLength"], "11");
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(recordings() / "R.ogg") +
                                            test_support::read_file(seg / "1.OGG") + test_support::read_file(seg / "2.ogg"));
}

TEST_F(UploadDriverTest, PiecesGoingMultipartCountEarlierPiecesInTheirProgress) {
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}});
    auto r = request(recording("R.ogg", 5000, 1));
    write_file(recordings() / "segments" / "R" / "1.ogg", random_bytes(3000, 2));
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->bytes, 8000u);
    // The total is 8000 for both pieces from the start. The first, of 5000 bytes, goes in parts of
    // 4000 and 1000; the second begins at the 5000 already sent, which is why that number comes
    // twice, and its 3000 bytes fit in one part.
    EXPECT_EQ(progress(8000), (std::vector<std::uint64_t>{0, 4000, 5000, 5000, 8000}));
    const auto p = paths();
    EXPECT_EQ(p[1], "POST /v1/recordings/rec-1/audio/multipart?piece=1");
    EXPECT_TRUE(p[4].ends_with("/complete?uploadId=" + p[4].substr(p[4].find("uploadId=") + 9)));  // no query on pieces
}

TEST_F(UploadDriverTest, PieceFailuresStopTheUpload) {
    auto r = request(recording("R.ogg", 5000, 1));
    r.mime = "audio/ogg";
    write_file(recordings() / "segments" / "R" / "1.ogg", random_bytes(3000, 2));
    write_file(recordings() / "segments" / "R" / "2.ogg", random_bytes(3000, 3));

    // The pattern is matched against the address with its query, so a single piece can be made to
    // fail.
    standin_.set_faults(json::array({{{"path", "piece=2"}, {"status", 404}, {"body", "no"}}}));
    auto done = upload(r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "upload rejected: HTTP 404 Not Found: no");
    EXPECT_EQ(paths().size(), 2u);  // pieces 1 and 2; not 3, not the pieces request

    // Replaces the earlier fault, so this time every piece gets through and the 409 meets the last
    // request. The text counts three pieces: the recording and its two stretches.
    standin_.set_faults(json::array({{{"path", "/audio/pieces"}, {"status", 409}, {"body", "pieces 2 are not in place"}}}));
    done = upload(r);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "upload failed: the 3 pieces are not all in place yet: pieces 2 are not in place");
}

// A piece the service answered 200 for is written down at once: the next try of the upload (a later
// pass, or the next start after the program quit while it ran) sends only what the service has not
// taken, as long as the piece's file is the one that was sent.
TEST_F(UploadDriverTest, APieceTheServiceTookIsNeverSentAgain) {
    auto r = request(recording("R.ogg", 5000, 1));
    r.mime = "audio/ogg";
    const fs::path one = recordings() / "segments" / "R" / "1.ogg";
    const fs::path two = recordings() / "segments" / "R" / "2.ogg";
    write_file(one, random_bytes(3000, 2));
    write_file(two, random_bytes(3000, 3));
    const std::string piece1 = "PUT /v1/recordings/rec-1/audio?piece=1", piece2 = "PUT /v1/recordings/rec-1/audio?piece=2",
                      piece3 = "PUT /v1/recordings/rec-1/audio?piece=3",
                      join = std::string("POST /v1/recordings/rec-1/audio/pieces?") + kQuery;

    // The third piece gets no answer: the run ends as a quit in its midst would.
    standin_.set_faults(json::array({{{"path", "piece=3"}, {"dropBeforeAnswer", true}}}));
    ASSERT_FALSE(upload(r));
    // The piece without an answer is tried three times. The two before it were answered with 200,
    // and it is these that the next run may leave out.
    EXPECT_EQ(paths(), (std::vector<std::string>{piece1, piece2, piece3, piece3, piece3}));
    (void)clock_.take_pauses();
    (void)events_.take();

    // The next run sends the third piece alone, then has them put together.
    standin_.set_faults(json::array());
    std::size_t before = standin_.log().size();
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    // The count covers the whole recording, 5000 + 3000 + 3000, although this run sent the last
    // 3000 alone.
    EXPECT_EQ(done->bytes, 11000u);
    auto p = paths();
    // paths() tells every request since the test began, so the ones of this run are cut out from
    // the noted position on.
    EXPECT_EQ(std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(before), p.end()),
              (std::vector<std::string>{piece3, join}));
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(recordings() / "R.ogg") + test_support::read_file(one) +
                                            test_support::read_file(two));

    // Once put together nothing is held back: a recording uploaded again is sent whole.
    before = standin_.log().size();
    ASSERT_TRUE(upload(r));
    p = paths();
    EXPECT_EQ(std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(before), p.end()),
              (std::vector<std::string>{piece1, piece2, piece3, join}));
    (void)events_.take();

    // A piece whose file changed since the service took it is sent again, and one of another
    // recording (or another service) is no piece of this one.
    standin_.set_faults(json::array({{{"path", "piece=3"}, {"status", 404}}}));
    // The failure at the third piece stops the run before the pieces are put together, so the
    // first two stay written down as taken. That is the state the next steps start from.
    ASSERT_FALSE(upload(r));
    // Mind the numbering: R.ogg is piece 1, so the stretch called 1.ogg is piece 2. That is why
    // piece2 is sent again below, together with piece3, which was refused, while piece1 is left
    // out.
    write_file(one, random_bytes(3500, 4));
    standin_.set_faults(json::array());
    before = standin_.log().size();
    auto other = r;
    other.recording_id = "rec-2";
    // Runs before rec-1 is taken up again, from the same files. It has to send all three pieces,
    // and its success must not clear what is written down for rec-1, or piece1 would appear in the
    // list once more.
    ASSERT_TRUE(upload(other));
    ASSERT_TRUE(upload(r));
    p = paths();
    EXPECT_EQ(std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(before), p.end()),
              (std::vector<std::string>{"PUT /v1/recordings/rec-2/audio?piece=1", "PUT /v1/recordings/rec-2/audio?piece=2",
                                        "PUT /v1/recordings/rec-2/audio?piece=3",
                                        std::string("POST /v1/recordings/rec-2/audio/pieces?") + kQuery, piece2, piece3, join}));
    EXPECT_EQ(stored("rec-1", "audio"), test_support::read_file(recordings() / "R.ogg") + test_support::read_file(one) +
                                            test_support::read_file(two));
}

// When the service says the pieces are not all in place, what was written down of them is not
// trusted again: the next try sends them all.
TEST_F(UploadDriverTest, PiecesTheServiceLostAreSentAgain) {
    auto r = request(recording("R.ogg", 5000, 1));
    write_file(recordings() / "segments" / "R" / "1.ogg", random_bytes(3000, 2));
    // Both PUTs were answered with 200 before this single 409. If their record outlived it, the
    // second run would go straight to the pieces request for something the service says it does
    // not have.
    standin_.set_faults(json::array({{{"path", "/audio/pieces"}, {"status", 409}, {"body", "pieces 1 are not in place"}, {"times", 1}}}));
    ASSERT_FALSE(upload(r));
    const std::size_t before = standin_.log().size();
    ASSERT_TRUE(upload(r));
    const auto p = paths();
    EXPECT_EQ(std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(before), p.end()),
              (std::vector<std::string>{"PUT /v1/recordings/rec-1/audio?piece=1", "PUT /v1/recordings/rec-1/audio?piece=2",
                                        std::string("POST /v1/recordings/rec-1/audio/pieces?") + kQuery}));
}

TEST_F(UploadDriverTest, AFinalAnswerThatIsNotAnAnswerLeavesBytesAlone) {
    // The upload counts as done by its status of 201. The body is JSON, but its "status" is a
    // number where a word is expected, so the answer is given without one and the byte count
    // stays.
    standin_.set_faults(json::array({{{"method", "PUT"}, {"status", 201}, {"body", "{\"status\":1}"}}}));
    auto done = upload(request(recording("m1.ogg", 100)));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(records::serialize_upload_answer(*done), R"({"bytes":100})");
}

TEST_F(UploadDriverTest, ALiveRecordingIsFinishedFromItsStretches) {
    // The largest chunk the server takes. The recording's 20000 bytes go as 8192, 8192 and 3616,
    // the stretch's 5000 as a single chunk. In the addresses stream 0 is the recording, stream 1
    // its stretch 1, and chunks are numbered from 1 within each stream.
    standin_.set_config({{"max", 8192}});
    auto r = request(recording("L.ogg", 20000, 1), "live-1");
    r.mime = "audio/ogg";
    write_file(recordings() / "segments" / "L" / "1.ogg", random_bytes(5000, 2));
    // It is this mark that leads the upload to the chunk addresses; without it the two files would
    // go as numbered pieces. The driver takes the mark away when the upload is done, as the check
    // of was_pushed_live shows.
    mark_live_recording("live-1");
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->bytes, 25000u);
    EXPECT_FALSE(was_pushed_live("live-1"));
    EXPECT_EQ(paths(), (std::vector<std::string>{
                           "POST /v1/recordings/live-1/audio/chunks", "PUT /v1/recordings/live-1/audio/chunks/0/1",
                           "PUT /v1/recordings/live-1/audio/chunks/0/2", "PUT /v1/recordings/live-1/audio/chunks/0/3",
                           "PUT /v1/recordings/live-1/audio/chunks/1/1",
                           std::string("POST /v1/recordings/live-1/audio/chunks/join?") + kQuery,
                           std::string("POST /v1/recordings/live-1/audio/pieces?") + kQuery}));
    EXPECT_EQ(stored("live-1", "audio"),
              test_support::read_file(recordings() / "L.ogg") + test_support::read_file(recordings() / "segments" / "L" / "1.ogg"));
}

TEST_F(UploadDriverTest, AnMp4StretchSendsItsHeadChunksAgain) {
    auto r = request(recording("H.m4a", 400000, 4), "live-2");
    mark_live_recording("live-2");
    // The answer claims that 300000 of the 400000 bytes are held, in three chunks. All three are
    // sent again at the sizes it names, and the remaining 100000 bytes go as chunk 4, as a "max"
    // of 0 does not cut them smaller. The server itself holds nothing here, so the stored file is
    // whole only if the first three really were sent.
    standin_.set_faults(json::array({{{"method", "POST"},
                                      {"path", "/audio/chunks$"},
                                      {"status", 200},
                                      {"body", R"({"held":[{"stream":0,"chunks":[100000,100000,100000],"reach":300000}],"max":0})"}}}));
    auto done = upload(r);
    ASSERT_TRUE(done) << done.error();
    const auto p = paths();
    // The begin, four chunks and the join. With a single stream there is nothing to put together
    // afterwards, so the pieces request of the test above does not come.
    ASSERT_EQ(p.size(), 6u);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(p[i], "PUT /v1/recordings/live-2/audio/chunks/0/" + std::to_string(i));
    EXPECT_EQ(stored("live-2", "audio"), test_support::read_file(recordings() / "H.m4a"));
}

TEST_F(UploadDriverTest, HeldChunkSizesBeyondTheFileFallBackToAnOrdinaryUpload) {
    auto r = request(recording("B.m4a", 10000, 5), "live-3");
    mark_live_recording("live-3");
    // The first size is 2^64 - 1. Added to the 5 in 64 bits it wraps round to 4, which would seem
    // to fit the 10000-byte file, so a sum alone does not show the trouble. Reading the first
    // chunk runs past the end of the file instead, before any chunk is sent.
    standin_.set_faults(json::array({{{"method", "POST"},
                                      {"path", "/audio/chunks$"},
                                      {"status", 200},
                                      {"body", R"({"held":[{"stream":0,"chunks":[18446744073709551615,5],"reach":5}]})"}}}));
    ::testing::internal::CaptureStderr();
    auto done = upload(r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] warning upload: finishing live-3 from stretches failed: cannot read " + (recordings() / "B.m4a").string() +
                       ": early eof\n");
    // The fall-back is the ordinary single PUT, and the caller sees a success; what went wrong
    // before it is told in the log alone. The mark is gone afterwards here too.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/recordings/live-3/audio/chunks",
                                                 std::string("PUT /v1/recordings/live-3/audio?") + kQuery}));
    EXPECT_FALSE(was_pushed_live("live-3"));
    EXPECT_EQ(stored("live-3", "audio"), test_support::read_file(recordings() / "B.m4a"));
}

TEST_F(UploadDriverTest, AFailedJoinIsLoggedWithoutQueriesAndFallsBack) {
    auto r = request(recording("J.ogg", 6000, 3), "live-5");
    r.mime = "audio/ogg";
    mark_live_recording("live-5");
    // The begin and the chunk go through and the join breaks each time. A late failure like this
    // has to lead to the ordinary upload just as an early one does.
    standin_.set_faults(json::array({{{"path", "/join\\?"}, {"dropBeforeAnswer", true}}}));
    ::testing::internal::CaptureStderr();
    auto done = upload(r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error();
    // Each attempt's details (the request's path, no query), then the fall-back with the sentence.
    const std::string lines = mivo::test::without_log_times(err);
    EXPECT_TRUE(lines.starts_with("[mivo] warning upload: the request failed: no answer: error sending request for url (" +
                                  standin_.base() + "/v1/recordings/live-5/audio/chunks/join): "))
        << err;
    // Searched for rather than compared, because the lines of the single attempts stand before it
    // and hold libcurl's words.
    EXPECT_NE(lines.find("\n[mivo] warning upload: finishing live-5 from stretches failed: upload failed: no answer: the "
                         "connection broke before the whole answer arrived (after 3 attempts)\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with(" (after 3 attempts)\n")) << err;
    EXPECT_EQ(err.find("interruptions"), std::string::npos) << err;
    // Both pauses belong to the three attempts at the join. The ordinary upload after it succeeds
    // at once and adds none.
    EXPECT_EQ(clock_.take_pauses(), (std::vector<std::chrono::seconds>{4s, 8s}));
    EXPECT_EQ(stored("live-5", "audio"), test_support::read_file(recordings() / "J.ogg"));
}

TEST_F(UploadDriverTest, OnlyTheWholeRecordingOfALiveRecordingGoesMultipartWhenSmall) {
    standin_.set_config({{"partSize", 4000}});
    const auto file = recording("W.ogg", 5000);
    auto r = request(file, "live-6");
    mark_live_recording("live-6");
    auto client = http::Client::make({});
    ASSERT_TRUE(client);
    // The calls below go to upload_whole_file directly, so the test builds what run_upload
    // otherwise would. Progress gets no receiver.
    UploadProgress progress(nullptr, "live-6", 5000);
    const UploadContext ctx{*client, clock_, r, standin_.base(), "Bearer tok", kQuery, "audio/ogg", progress};

    // The last argument is the piece number, and 0 stands for the whole recording. Both calls send
    // the same 5000 bytes under the same mark, but piece 3 goes in one PUT while the whole goes as
    // multipart, in parts of 4000 and 1000, without a single PUT being tried first. That gives 1 +
    // 1 + 2 + 1 requests.
    auto piece = upload_whole_file(ctx, file.string(), "", 3);
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(piece->bytes, 5000u);
    auto whole = upload_whole_file(ctx, file.string(), kQuery, 0);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->answer, R"({"status":"received"})");
    const auto p = paths();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], "PUT /v1/recordings/live-6/audio?piece=3");
    EXPECT_EQ(p[1], "POST /v1/recordings/live-6/audio/multipart");
    EXPECT_TRUE(p[4].ends_with(std::string("&") + kQuery)) << p[4];
    // Takes the mark away by hand, since these direct calls do not run the driver that clears it
    // in the tests above.
    forget_live_recording("live-6");
}

TEST_F(UploadDriverTest, AMergedFileHasNoStretchAndIsUploadedTheOrdinaryWay) {
    auto r = request(recording("M.ogg", 3000, 1), "live-4");
    // With a merged.ogg in the folder, that file is the recording: neither M.ogg nor 1.ogg is
    // sent. Its name holds no stretch number, so it has no stream to go into and the chunk road
    // ends before its first request.
    write_file(recordings() / "segments" / "M" / "merged.ogg", random_bytes(6000, 6));
    write_file(recordings() / "segments" / "M" / "1.ogg", random_bytes(100, 7));
    mark_live_recording("live-4");
    ::testing::internal::CaptureStderr();
    auto done = upload(r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error();
    const std::string merged = (recordings() / "segments" / "M" / "merged.ogg").string();
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] warning upload: finishing live-4 from stretches failed: upload failed: " + merged + " has no stretch stream\n");
    // A single PUT without the begin of the chunk road in front of it, which shows that the stream
    // is worked out before the service is asked.
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string("PUT /v1/recordings/live-4/audio?") + kQuery}));
    EXPECT_EQ(stored("live-4", "audio"), test_support::read_file(merged));
}

}  // namespace
}  // namespace mivo::service::testing
