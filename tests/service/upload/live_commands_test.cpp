// push_live, abandon_live, upload_attachment and discard_local against the stand-in and a
// temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "service/client/live_commands.hpp"
#include "service/client/live_list.hpp"
#include "service/client/live_push.hpp"
#include "tests/service/upload/upload_fixture.hpp"

namespace mivo::service::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fixture for live pushes. The marks behind was_pushed_live are kept by recording id and not in
// the fixture, so tests that push clear them with forget_live_recording before they end.
class LiveTest : public StandinTest {
protected:
    // api_base ends in a slash, yet the paths the tests expect have a single slash before v1, so
    // joining must not double it.
    records::LiveRequest live(const fs::path& path, std::string id = "rec-1") {
        records::LiveRequest r;
        r.api_base = standin_.base() + "/";
        r.token.value = "tok";
        r.recording_id = std::move(id);
        r.path = path.string();
        r.lang = "de";
        return r;
    }
    // Folds both outcomes into one string. A leading "failed: " means the command itself failed; a
    // "failed" field inside the JSON means that the ask succeeded and sending stopped partway.
    std::string push(const records::LiveRequest& r) {
        auto pushed = push_live(env(), r);
        if (!pushed) return "failed: " + pushed.error();
        return records::write_push_live_answer(std::move(*pushed));
    }
    // The bytes of one stream the stand-in holds, chunks joined in order.
    std::string held_stream(const std::string& id, int stream) {
        // Chunk files count from 1 and reading stops at the first missing number, so a gap
        // shortens the result and a stream that is not held gives an empty string.
        std::string out;
        for (int n = 1;; ++n) {
            const auto p = standin_.store() / "recordings" / id / "chunks" / std::to_string(stream) / std::to_string(n);
            if (!fs::exists(p)) return out;
            out += test_support::read_file(p);
        }
    }
};

TEST_F(LiveTest, AFreshRecordingGoesInMebibyteChunksAndTheNextCallResumes) {
    const auto file = recordings() / "m1.ogg";
    // 2,500,000 bytes are two chunks of 1,048,576 and a last one of 402,848. With the ask in front
    // that makes the four requests counted below.
    write_file(file, random_bytes(2'500'000));
    EXPECT_EQ(push(live(file)), R"({"sent":3,"held":2500000,"before":0,"reach":2500000,"failed":null})");
    EXPECT_TRUE(was_pushed_live("rec-1"));
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /v1/recordings/rec-1/audio/chunks");
    // The ask carries no content type; only the chunk requests, which have a binary body, add one.
    EXPECT_EQ(seen[0].headers, (HeaderList{{"authorization", "Bearer tok"}, {"x-mivo-lang", "de"}}));
    EXPECT_EQ(seen[3].method + " " + seen[3].path, "PUT /v1/recordings/rec-1/audio/chunks/0/3");
    EXPECT_EQ(seen[3].headers, (HeaderList{{"authorization", "Bearer tok"},
                                           {"x-mivo-lang", "de"},
                                           {"content-type", "application/octet-stream"}}));
    // Entry 3 is the last chunk: 2,500,000 - 2 × 1,048,576 = 402,848.
    EXPECT_EQ(standin_.log()[3]["contentLength"], "402848");

    // The capture wrote on: the next call sends only what the service lacks, as chunk 4.
    std::string bytes = test_support::read_file(file) + random_bytes(5000, 11);
    // The first 2,500,000 bytes stay the same and 5,000 are added. The short chunk 3 is not filled
    // up; the new bytes get a number of their own, and the joined stream must still equal the
    // file.
    write_file(file, bytes);
    EXPECT_EQ(push(live(file)), R"({"sent":1,"held":2505000,"before":2500000,"reach":2505000,"failed":null})");
    EXPECT_EQ(paths().back(), "PUT /v1/recordings/rec-1/audio/chunks/0/4");
    EXPECT_EQ(held_stream("rec-1", 0), bytes);
    forget_live_recording("rec-1");
}

TEST_F(LiveTest, PiecesAreTheRecordingAndItsNumberedStretchesOfAtLeast4096Bytes) {
    // With a limit of 4096, the 5,000 bytes of the recording go as 4,096 and 904, so stream 0
    // takes two chunks.
    standin_.set_config({{"max", 4096}});
    const auto file = recordings() / "m1.ogg";
    const auto seg = recordings() / "segments" / "m1";
    write_file(file, random_bytes(5000, 1));
    // The number in the name becomes the stream: "2.OGG" is 2 whatever the case of its extension,
    // and "+3.ogg" is 3. "4.ogg" is one byte too short, "notes.txt" has the wrong extension and
    // "x.ogg" has no number, so these three are left out.
    write_file(seg / "2.OGG", random_bytes(4096, 2));
    write_file(seg / "10.ogg", random_bytes(4096, 3));
    write_file(seg / "+3.ogg", random_bytes(4096, 4));
    write_file(seg / "4.ogg", random_bytes(4095, 5));
    write_file(seg / "notes.txt", random_bytes(5000, 6));
    write_file(seg / "x.ogg", random_bytes(5000, 7));
    // 5,000 + 3 × 4,096 = 17,288 bytes, in two chunks for the recording and one for each of the
    // three stretches.
    EXPECT_EQ(push(live(file)), R"({"sent":5,"held":17288,"before":0,"reach":17288,"failed":null})");
    // Streams go in numeric order, 2, 3, 10; ordering by file name would put 10 before 2.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/recordings/rec-1/audio/chunks",
                                                 "PUT /v1/recordings/rec-1/audio/chunks/0/1",
                                                 "PUT /v1/recordings/rec-1/audio/chunks/0/2",
                                                 "PUT /v1/recordings/rec-1/audio/chunks/2/1",
                                                 "PUT /v1/recordings/rec-1/audio/chunks/3/1",
                                                 "PUT /v1/recordings/rec-1/audio/chunks/10/1"}));
    EXPECT_EQ(held_stream("rec-1", 0), test_support::read_file(file));

    // A merged file leaves nothing to send; the service is still asked and its answer passed on.
    write_file(seg / "merged.ogg", random_bytes(5000, 8));
    // nlohmann::json keeps object keys sorted, so the config is sent with "at" before "kind". The
    // expected answer has "kind" first, so its order is not taken from the config.
    standin_.set_config({{"answer", {{"kind", "ready"}, {"at", "2026-12-16"}}}});
    EXPECT_EQ(push(live(file)),
              R"({"sent":0,"held":0,"before":0,"reach":0,"answer":{"kind":"ready","at":"2026-12-16"},"failed":null})");
    forget_live_recording("rec-1");
}

TEST_F(LiveTest, NothingOnDiskStillAsksTheService) {
    // The slash and question mark in the id must be percent-encoded, or they would split the path
    // and start a query.
    EXPECT_EQ(push(live(recordings() / "none.ogg", "a/b?c")), R"({"sent":0,"held":0,"before":0,"reach":0,"failed":null})");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/recordings/a%2Fb%3Fc/audio/chunks"}));
    // With nothing on disk and nothing held by the service, the ask alone leaves no mark.
    EXPECT_FALSE(was_pushed_live("a/b?c"));
}

TEST_F(LiveTest, ReachesFromTheServiceBeyondTheFileSendNothing) {
    const auto file = recordings() / "m1.ogg";
    write_file(file, random_bytes(5000));
    // The reply names a stream that has no file, a reach of 2^64 - 1 for stream 0, and stream 0 a
    // second time. A plain 64-bit sum of the three reaches would wrap round to 1; the expected
    // "before" and "reach" stay at the maximum.
    standin_.set_faults(json::array({{{"method", "POST"},
                                      {"status", 200},
                                      {"body", R"({"held":[{"stream":7,"reach":1},{"stream":0,"chunks":[1,2],"reach":18446744073709551615},{"stream":0,"reach":1}]})"}}}));
    EXPECT_EQ(push(live(file)), R"({"sent":0,"held":5000,"before":18446744073709551615,"reach":18446744073709551615,"failed":null})");
    EXPECT_TRUE(was_pushed_live("rec-1"));  // the service holds streams of it
    // The reach lies far past the 5,000 bytes on disk, so the ask is the only request.
    EXPECT_EQ(paths().size(), 1u);
    forget_live_recording("rec-1");
}

TEST_F(LiveTest, FailuresOfTheAskFailTheCommandAndFailuresWhileSendingAreReported) {
    const auto file = recordings() / "m1.ogg";
    write_file(file, random_bytes(3'000'000));
    // The answer is matched as a prefix, since some failures end in text from the transport that
    // the test does not fix. requests counts the ask as well as the chunks.
    struct Case {
        const char* name;
        json faults;
        std::string answer;
        std::size_t requests;
    };
    // 3,000,000 bytes make three chunks. A failed ask ends the command after one request. A failed
    // chunk keeps what went before: with chunk 2 busy, the ask and two PUTs make three requests,
    // one chunk counts as sent and the reach is 1,048,576. Nothing is tried twice, hence "after 1
    // attempts" even for a fault that strikes only once.
    const std::vector<Case> cases = {
        {"ask refused", json::array({{{"method", "POST"}, {"status", 401}, {"body", "who"}}}),
         "failed: upload rejected: HTTP 401 Unauthorized: who", 1},
        {"ask 503 once, one attempt only", json::array({{{"method", "POST"}, {"status", 503}, {"body", "busy"}, {"times", 1}}}),
         "failed: upload failed: HTTP 503 Service Unavailable: busy (after 1 attempts)", 1},
        {"ask not a held reply", json::array({{{"method", "POST"}, {"status", 200}, {"body", R"({"held":[{"chunks":[]}]})"}}}),
         "failed: upload failed: the answer about stretches was not readable: ", 1},
        {"ask answered with a duplicate key", json::array({{{"method", "POST"}, {"status", 200}, {"body", R"({"max":1,"max":2})"}}}),
         "failed: upload failed: the answer about stretches was not readable: ", 1},
        {"chunk 2 busy", json::array({{{"method", "PUT"}, {"path", "/0/2$"}, {"status", 503}, {"body", "busy"}}}),
         R"x({"sent":1,"held":3000000,"before":0,"reach":1048576,"failed":"upload failed: HTTP 503 Service Unavailable: busy (after 1 attempts)"})x",
         3},
        {"chunk 1 reset", json::array({{{"method", "PUT"}, {"dropAfterBytes", 10}}}),
         R"({"sent":0,"held":3000000,"before":0,"reach":0,"failed":"upload failed: no answer)", 2},
        // The ask's answer leaves its connection open; the chunk's reset is not sent again.
        {"chunk 1 reset once, unanswered", json::array({{{"method", "PUT"}, {"dropBeforeAnswer", true}, {"times", 1}}}),
         R"({"sent":0,"held":3000000,"before":0,"reach":0,"failed":"upload failed: no answer)", 2},
        // A success whose answer did not arrive whole does not tell that the chunk arrived.
        {"last chunk answered 200 with its body cut",
         json::array({{{"method", "PUT"}, {"path", "/0/3$"}, {"status", 200}, {"body", "stored"}, {"cutBodyAfter", 2}}}),
         R"({"sent":2,"held":3000000,"before":0,"reach":2097152,"failed":"upload failed: the answer did not arrive whole: no answer)", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases rely on each list replacing the one before: the 401 of the first case has no
        // "times" and would otherwise answer the later asks too.
        standin_.set_faults(c.faults);
        const std::size_t before = standin_.log().size();
        // The case name is part of the recording id, so each case starts with nothing held by the
        // service.
        const std::string answer = push(live(file, std::string("r-") + c.name));
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        // Checks the end of the answers whose middle is transport text. The cut-body case reads
        // "the answer did not arrive whole: no answer", which does not contain the searched
        // phrase, so it is matched by its prefix alone.
        if (c.answer.starts_with(R"({"sent")") && answer.find("upload failed: no answer") != std::string::npos) {
            EXPECT_TRUE(answer.ends_with(" (after 1 attempts)\"}")) << answer;
        }
        EXPECT_EQ(standin_.log().size() - before, c.requests);
        // A retry would have paused on the test clock first, so an empty list confirms there was
        // none.
        EXPECT_TRUE(clock_.take_pauses().empty());
    }
}

TEST_F(LiveTest, APieceGoneOrShrunkWhileSendingEndsTheCallWithItsText) {
    // The service holds beyond what the file has once it shrank: nothing to send, no failure.
    const auto file = recordings() / "m1.ogg";
    write_file(file, random_bytes(3'000'000));
    // Chunk 1 is slow; meanwhile the file is cut short, so chunk 2 cannot be read whole.
    standin_.set_faults(json::array({{{"method", "PUT"}, {"path", "/0/1$"}, {"delayBeforeBody", 0.5}}}));
    // Two logged requests mean that the ask and chunk 1 are out. Chunk 2 covers bytes 1,048,576 to
    // 2,097,152, so a file cut to 1,500,000 ends inside it. The loop gives up after about five
    // seconds, so join() returns even if the push fails early.
    std::thread cutter([&] {
        for (int i = 0; i < 500 && paths().size() < 2; ++i) std::this_thread::sleep_for(10ms);
        fs::resize_file(file, 1'500'000);
    });
    const std::string answer = push(live(file));
    cutter.join();
    // "held" is still 3,000,000, the size found before sending began; only "sent" and "reach" tell
    // how far the call got.
    EXPECT_EQ(answer, R"({"sent":1,"held":3000000,"before":0,"reach":1048576,"failed":"cannot read )" + file.string() +
                          R"(: early eof"})");

    const auto gone = recordings() / "m2.ogg";
    write_file(gone, random_bytes(2'000'000));
    std::thread remover([&] {
        // The first push left two requests in the log, because its failed read sent nothing. Four
        // therefore means that the ask and chunk 1 of the second push are out. The delay on chunk
        // 1 still applies, as its fault has no "times".
        for (int i = 0; i < 500 && paths().size() < 4; ++i) std::this_thread::sleep_for(10ms);
        fs::remove(gone);
    });
    const std::string answer2 = push(live(gone, "rec-2"));
    remover.join();
    // The failure is one of opening the file, so it is opened again for chunk 2. A descriptor kept
    // open would go on reading after the removal.
    EXPECT_EQ(answer2, R"({"sent":1,"held":2000000,"before":0,"reach":1048576,"failed":"no audio at )" + gone.string() +
                           R"(: No such file or directory"})");
    forget_live_recording("rec-1");
    forget_live_recording("rec-2");
}

TEST_F(LiveTest, NoNewChunkAfterSixtySeconds) {
    const auto file = recordings() / "m1.ogg";
    // 3,500,000 bytes make four chunks, the last of 354,272 bytes.
    write_file(file, random_bytes(3'500'000));
    standin_.set_faults(json::array({{{"method", "PUT"}, {"path", "/0/2$"}, {"delayBeforeBody", 0.5}}}));
    std::thread minute([&] {
        // Three logged requests are the ask and chunks 1 and 2. The test clock then jumps 60
        // seconds while chunk 2 waits for its answer, so no real minute passes.
        for (int i = 0; i < 500 && paths().size() < 3; ++i) std::this_thread::sleep_for(10ms);
        clock_.time.advance(60s);
    });
    const std::string answer = push(live(file));
    minute.join();
    // The chunk under way is finished and counted; the limit only keeps chunk 3 from starting.
    // Running out of time is no failure, so "failed" stays null.
    EXPECT_EQ(answer, R"({"sent":2,"held":3500000,"before":0,"reach":2097152,"failed":null})");
    // The next call goes on from the service's reach.
    EXPECT_EQ(push(live(file)), R"({"sent":2,"held":3500000,"before":2097152,"reach":3500000,"failed":null})");
    EXPECT_EQ(held_stream("rec-1", 0), test_support::read_file(file));
    forget_live_recording("rec-1");
}

TEST_F(LiveTest, TwoPushesAtOnceRunOneAfterTheOther) {
    const auto a = recordings() / "a.ogg";
    const auto b = recordings() / "b.ogg";
    write_file(a, random_bytes(2'000'000, 1));
    write_file(b, random_bytes(5000, 2));
    // The delay holds the first push inside chunk 1, which leaves time for the second to start
    // while the first is still running.
    standin_.set_faults(json::array({{{"method", "PUT"}, {"path", "/rec-a/audio/chunks/0/1$"}, {"delayBeforeBody", 0.5}}}));
    std::string first, second;
    std::thread one([&] { first = push(live(a, "rec-a")); });
    for (int i = 0; i < 500 && paths().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::thread two([&] { second = push(live(b, "rec-b")); });
    one.join();
    two.join();
    // Both strings are written by the threads, so they may be read only after both joins.
    EXPECT_EQ(first, R"({"sent":2,"held":2000000,"before":0,"reach":2000000,"failed":null})");
    EXPECT_EQ(second, R"({"sent":1,"held":5000,"before":0,"reach":5000,"failed":null})");
    // Not even the second push's ask may appear between the requests of the first: the whole call
    // waits, not just its chunks.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/recordings/rec-a/audio/chunks",
                                                 "PUT /v1/recordings/rec-a/audio/chunks/0/1",
                                                 "PUT /v1/recordings/rec-a/audio/chunks/0/2",
                                                 "POST /v1/recordings/rec-b/audio/chunks",
                                                 "PUT /v1/recordings/rec-b/audio/chunks/0/1"}));
    forget_live_recording("rec-a");
    forget_live_recording("rec-b");
}

TEST_F(LiveTest, RefusedBeforeAnythingIsSent) {
    write_file(standin_.temp() / "elsewhere.ogg", random_bytes(5000));
    auto r = live(standin_.temp() / "elsewhere.ogg");
    EXPECT_EQ(push(r), "failed: refused: " + r.path + " lies outside Mivo's data folder");
    // This path lies inside the data folder, so the path rule lets it pass and the address rule
    // has to refuse. The message names the host without its port.
    r = live(recordings() / "m.ogg");
    r.api_base = "http://192.168.1.4:8080";
    EXPECT_EQ(push(r), "failed: upload failed: the service address must use https (plain http only to this computer): http://192.168.1.4");
    EXPECT_TRUE(standin_.log().empty());
}

TEST_F(LiveTest, AbandonDeletesOnTheServiceWithThreeAttempts) {
    // An empty failure means success. pauses lists the waits between attempts, so it is one
    // shorter than the number of attempts whenever there was a retry.
    struct Case {
        const char* name;
        json faults;
        bool hold_first;  // push a recording first so the service holds something
        std::string failure;  // empty: success
        std::size_t requests;
        std::vector<std::chrono::seconds> pauses;
    };
    // 404 and 410 count as success, because nothing is left to delete. 503 and lost connections
    // are tried up to three times, with pauses of 4 and 8 seconds; 401 and 302 end at once. The
    // status decides even when the body is cut, and the message then shows the part that arrived.
    // A body of 301 characters is shortened to 300 and an ellipsis.
    const std::vector<Case> cases = {
        {"held: 204", json::array(), true, "", 1, {}},
        {"nothing held: 404", json::array(), false, "", 1, {}},
        {"410", json::array({{{"status", 410}}}), false, "", 1, {}},
        {"503 then 404", json::array({{{"status", 503}, {"times", 1}}}), false, "", 2, {4s}},
        {"503 three times", json::array({{{"status", 503}, {"body", std::string(301, 'z')}}}), false,
         "upload failed: HTTP 503 Service Unavailable: " + std::string(300, 'z') + "… (after 3 attempts)", 3, {4s, 8s}},
        {"401 is final", json::array({{{"status", 401}, {"body", "who"}}}), false, "upload rejected: HTTP 401 Unauthorized: who", 1, {}},
        {"302 is final", json::array({{{"status", 302}, {"body", ""}}}), false, "upload failed: HTTP 302 Found", 1, {}},
        {"404 with its body cut", json::array({{{"status", 404}, {"body", "nothing here"}, {"cutBodyAfter", 3}}}), false, "",
         1, {}},
        {"401 with its body cut", json::array({{{"status", 401}, {"body", "who are you"}, {"cutBodyAfter", 3}}}), false,
         "upload rejected: HTTP 401 Unauthorized: who", 1, {}},
        // The 503 leaves its connection open; the reset that follows is not sent again.
        {"503 then resets", json::array({{{"status", 503}, {"times", 1}}, {{"dropBeforeAnswer", true}}}), false,
         "upload failed: no answer: ", 3, {4s, 8s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the faults of the case before, so that the push made as preparation does not meet
        // them.
        standin_.set_faults(json::array());
        const auto file = recordings() / "a.ogg";
        write_file(file, random_bytes(5000));
        if (c.hold_first) {
            // 5,000 bytes fit in one chunk; the first ten characters of the answer are enough to
            // show that it was sent.
            ASSERT_EQ(push(live(file, "ab")).substr(0, 10), R"({"sent":1,)");
        }
        standin_.set_faults(c.faults);
        // Most cases push nothing, so the mark is set by hand; without it the check after the call
        // would pass for want of anything to remove.
        mark_live_recording("ab");
        const std::size_t before = standin_.log().size();
        auto r = live(file, "ab");
        r.lang.reset();
        auto done = abandon_live(env(), r);
        // The mark goes whatever the service answered, in the failing cases as well.
        EXPECT_FALSE(was_pushed_live("ab"));
        if (c.failure.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else if (c.failure.starts_with("upload failed: no answer: ")) {  // the transport's own text follows
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().starts_with(c.failure)) << done.error();
            EXPECT_TRUE(done.error().ends_with(" (after 3 attempts)")) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.failure);
        }
        EXPECT_EQ(standin_.log().size() - before, c.requests);
        EXPECT_EQ(clock_.take_pauses(), c.pauses);
        const auto last = seen().back();
        EXPECT_EQ(last.method + " " + last.path, "DELETE /v1/recordings/ab/audio/chunks");
        // An unset language is still sent, as an empty header, rather than left out.
        EXPECT_EQ(last.headers, (HeaderList{{"authorization", "Bearer tok"}, {"x-mivo-lang", ""}}));
    }
}

TEST_F(LiveTest, AbandonWithAnUnsendableTokenFailsLikeATransportFailure) {
    auto r = live(recordings() / "a.ogg", "ab");
    // A line break in the token would start a new header line, so the request cannot be built.
    r.token.value = "tok\r\nx-evil: 1";
    mark_live_recording("ab");
    auto done = abandon_live(env(), r);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("upload failed: could not be built")) << done.error();
    EXPECT_TRUE(done.error().ends_with(" (after 3 attempts)"));
    // The message must not repeat any of the token, since errors may be shown or stored.
    EXPECT_EQ(done.error().find("tok"), std::string::npos);
    EXPECT_EQ(clock_.take_pauses(), (std::vector<std::chrono::seconds>{4s, 8s}));
    EXPECT_TRUE(standin_.log().empty());
    EXPECT_FALSE(was_pushed_live("ab"));
}

// Fixture for attachments. The attachment id mixes upper and lower case, and the expected paths
// use it unchanged, so the client must not normalise it.
class AttachmentTest : public StandinTest {
protected:
    static constexpr const char* kRec = "123e4567-e89b-12d3-a456-426614174000";
    static constexpr const char* kAtt = "ABCDEF01-2345-6789-abcd-ef0123456789";
    records::AttachRequest attach(const fs::path& path) {
        records::AttachRequest r;
        r.api_base = standin_.base() + "/";
        r.token.value = "tok";
        r.recording_id = kRec;
        r.attachment_id = kAtt;
        r.path = path.string();
        r.name = "Q3 plan (final).pdf";
        r.mime = "application/pdf";
        r.origin = "picker";
        // Zero is a set value and must still produce its header; only an unset at_sec leaves it
        // out.
        r.at_sec = 0;
        return r;
    }
    // An HTTP status of any kind is an answer here. "failed: " appears only when the command ended
    // without one.
    std::string send(const records::AttachRequest& r) {
        auto done = upload_attachment(env(), r);
        return done ? records::write_attach_answer(*done) : "failed: " + done.error();
    }
};

TEST_F(AttachmentTest, TheWholeFileGoesInOnePutWithItsHeaders) {
    const auto file = data_ / "imports" / "doc.pdf";
    write_file(file, random_bytes(70000));
    EXPECT_EQ(send(attach(file)), R"({"status":201})");
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, std::string("PUT /v1/recordings/") + kRec + "/attachments/" + kAtt);
    // The name is percent-encoded, so each space becomes %20 while the parentheses stay as they
    // are.
    EXPECT_EQ(seen[0].headers, (HeaderList{{"authorization", "Bearer tok"},
                                           {"content-type", "application/pdf"},
                                           {"x-mivo-name", "Q3%20plan%20(final).pdf"},
                                           {"x-mivo-origin", "picker"},
                                           {"x-mivo-at-sec", "0"}}));
    EXPECT_EQ(test_support::read_file(standin_.store() / "recordings" / kRec / "attachments" / kAtt),
              test_support::read_file(file));

    auto r = attach(file);
    r.at_sec.reset();
    EXPECT_EQ(send(r), R"({"status":201})");
    // Without at_sec the five headers become four.
    EXPECT_EQ(this->seen().back().headers.size(), 4u);
}

TEST_F(AttachmentTest, AnyStatusIsTheAnswerWithoutRetry) {
    const auto file = data_ / "doc.pdf";
    write_file(file, "x");
    // Each fault serves one request, so the first send meets the 500 and the second the 404.
    standin_.set_faults(json::array({{{"status", 500}, {"times", 1}}, {{"status", 404}, {"times", 1}}}));
    EXPECT_EQ(send(attach(file)), R"({"status":500})");
    EXPECT_EQ(send(attach(file)), R"({"status":404})");
    EXPECT_EQ(standin_.log().size(), 2u);
    EXPECT_TRUE(clock_.take_pauses().empty());
}

TEST_F(AttachmentTest, TheAnswerBodyIsNotRead) {
    const auto file = data_ / "doc.pdf";
    write_file(file, "x");
    struct Case {
        const char* name;
        json fault;
    };
    // The first body is 17 × 1,048,576 bytes, the second stops after one byte of "stored". Both
    // still give 201, because the status is the whole answer; a live chunk with a cut body counts
    // as failed instead.
    const Case cases[] = {
        {"longer than any answer the client keeps", {{"status", 201}, {"bodyBytes", 17u << 20}}},
        {"cut short", {{"status", 201}, {"body", "stored"}, {"cutBodyAfter", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.set_faults(json::array({c.fault}));
        const std::size_t before = standin_.log().size();
        EXPECT_EQ(send(attach(file)), R"({"status":201})");
        EXPECT_EQ(standin_.log().size() - before, 1u);
    }
}

TEST_F(AttachmentTest, RefusalsAndTheirOrder) {
    const auto file = data_ / "doc.pdf";
    write_file(file, "x");
    const auto outside = standin_.temp() / "outside.pdf";
    write_file(outside, "y");

    auto bad_id = attach(file);
    // Braces around an otherwise well-formed id are enough to have it refused.
    bad_id.attachment_id = "{123e4567-e89b-12d3-a456-426614174000}";
    EXPECT_EQ(send(bad_id), "failed: that is not an id мив minted");
    // The file is read first: an unreadable file names the read, not the id.
    bad_id.path = (data_ / "missing.pdf").string();
    EXPECT_EQ(send(bad_id), "failed: cannot read " + bad_id.path);

    auto line_break = attach(file);
    // The line break would add a header of its own, so building the request fails and nothing is
    // sent.
    line_break.mime = "text/plain\r\nx-evil: 1";
    const std::string built = send(line_break);
    EXPECT_TRUE(built.starts_with("failed: attachment upload failed: could not be built")) << built;

    EXPECT_EQ(send(attach(outside)),
              "failed: refused: " + outside.string() + " is neither inside Mivo's data folder nor a file picked in this run");
    auto http_base = attach(file);
    http_base.api_base = "http://example.org";
    EXPECT_EQ(send(http_base),
              "failed: attachment upload failed: the service address must use https (plain http only to this computer): http://example.org");
    // None of the refusals above may have reached the service.
    EXPECT_TRUE(standin_.log().empty());

    // A file the user picked in this run may lie anywhere.
    picked_.add(outside);
    EXPECT_EQ(send(attach(outside)), R"({"status":201})");
}

TEST_F(AttachmentTest, AFileThatMovedUnderThisHomeIsReadThere) {
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. After that,
    // old_home serves only to tell whether the variable was set at all.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", (data_ / "home").c_str(), 1);
    write_file(data_ / "home" / "Library" / "doc.pdf", "moved");
    // Nothing exists at this path. Its part from "Library" on is looked up under HOME, which leads
    // to the file written above.
    const auto stored_path = data_ / "old" / "Library" / "doc.pdf";
    EXPECT_EQ(send(attach(stored_path)), R"({"status":201})");
    EXPECT_EQ(test_support::read_file(standin_.store() / "recordings" / kRec / "attachments" / kAtt), "moved");
    const auto missing = data_ / "old" / "Library" / "none.pdf";
    // When the file is missing under HOME too, the message names the path as it was given, not the
    // one tried instead.
    EXPECT_EQ(send(attach(missing)), "failed: cannot read " + missing.string() + ": No such file or directory");
    // The environment belongs to the whole process, so it is put back for later tests. The checks
    // above are EXPECTs, which do not return early and skip this.
    if (old_home) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DiscardTest : public StandinTest {};

TEST_F(DiscardTest, SegmentsFirstThenTheFileNeverHalfDeleted) {
    const auto rec = recordings() / "m1.ogg";
    const auto seg = recordings() / "segments" / "m1";
    struct Case {
        const char* name;
        // The setups capture rec and seg by reference, which holds because both outlive the loop.
        std::function<void()> setup;
        std::string failure;
        bool file_left;
        bool segments_left;
    };
    // Segments go first, so a failure there leaves the recording untouched. In the last case the
    // recording is a folder with something in it: its segments are already gone when deleting it
    // fails, which gives true, false. With neither present there is nothing to do, and that is
    // success.
    const std::vector<Case> cases = {
        {"file only", [&] { write_file(rec, "r"); }, "", false, false},
        {"file and segments", [&] { write_file(rec, "r"); write_file(seg / "1.ogg", "s"); }, "", false, false},
        {"neither", [] {}, "", false, false},
        {"segments cannot go",
         [&] { write_file(rec, "r"); write_file(recordings() / "segments", "a file where the folder should be"); },
         "cannot delete the segments of " + rec.string() + ": Not a directory" + std::string(22, ' ') +
             "— the recording is kept rather than half-deleted",
         true, true},
        {"a file where the segments folder should be",
         [&] { write_file(rec, "r"); write_file(seg, "not a folder"); },
         "cannot delete the segments of " + rec.string() + ": Not a directory" + std::string(22, ' ') +
             "— the recording is kept rather than half-deleted",
         true, true},
        {"file cannot go", [&] { write_file(rec / "inner", "a folder where the file should be"); write_file(seg / "1.ogg", "s"); },
         "cannot delete " + rec.string() + ": Is a directory", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some setups put a file where another needs a folder, so each case starts from an empty
        // folder.
        fs::remove_all(recordings());
        fs::create_directories(recordings());
        c.setup();
        auto done = discard_local(env(), rec.string());
        if (c.failure.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.failure);
        }
        EXPECT_EQ(fs::exists(rec), c.file_left);
        // When "segments" is itself a file, nothing can exist below it and the first test is
        // false; the second test covers that case.
        EXPECT_EQ(fs::exists(seg) || fs::is_regular_file(recordings() / "segments"), c.segments_left);
    }
}

TEST_F(DiscardTest, OnlyInsideTheDataFolder) {
    const auto outside = standin_.temp() / "keep.ogg";
    write_file(outside, "k");
    // Segments next to the outside file must survive as well, so the refusal has to come before
    // any deletion.
    write_file(standin_.temp() / "segments" / "keep" / "1.ogg", "k");
    auto done = discard_local(env(), outside.string());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "refused: " + outside.string() + " lies outside Mivo's data folder");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(standin_.temp() / "segments" / "keep" / "1.ogg"));
    // The parent of the recordings folder and the root are refused too; neither names a recording
    // inside the data folder.
    EXPECT_FALSE(discard_local(env(), (recordings() / "..").string()));
    EXPECT_FALSE(discard_local(env(), "/"));
}

TEST_F(DiscardTest, AFileThatAllDayOwnsIsNeverDeleted) {
    const auto piece = recordings() / "allday" / "pieces" / "1.ogg";
    const auto other = recordings() / "m2.ogg";
    write_file(piece, "p");
    // Segments are found next to the recording, in "segments/" and its name without the extension,
    // so this one belongs to the piece.
    write_file(recordings() / "allday" / "pieces" / "segments" / "1" / "1.ogg", "s");
    write_file(other, "o");
    ServiceEnv e = env();
    std::vector<fs::path> asked;
    // Claims only the piece and notes each path it is asked about.
    e.all_day_owns = [&](const fs::path& p) {
        asked.push_back(p);
        return p == piece;
    };
    auto done = discard_local(e, piece.string());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cannot delete " + piece.string() + ": all-day capture still holds it");
    EXPECT_TRUE(fs::exists(piece));
    // The segments are still there, so the question is asked before they would be deleted.
    EXPECT_TRUE(fs::exists(recordings() / "allday" / "pieces" / "segments" / "1" / "1.ogg"));
    EXPECT_TRUE(discard_local(e, other.string()));
    EXPECT_FALSE(fs::exists(other));
    // Each discard asks exactly once, with the path it was given, and the files it does not claim
    // are deleted as usual.
    EXPECT_EQ(asked, (std::vector<fs::path>{piece, other}));
}

TEST_F(DiscardTest, AFileThatMovedUnderThisHomeIsDeletedThere) {
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", (data_ / "home").c_str(), 1);
    // The file exists only under the new HOME, while the call below names its old place. Success
    // alone could also mean that nothing was found, so the test checks that this file is gone.
    write_file(data_ / "home" / "Library" / "m.ogg", "moved");
    EXPECT_TRUE(discard_local(env(), (data_ / "old" / "Library" / "m.ogg").string()));
    EXPECT_FALSE(fs::exists(data_ / "home" / "Library" / "m.ogg"));
    if (old_home) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace mivo::service::testing
