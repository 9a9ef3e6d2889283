/*
 * Runs dictation stream sessions against a scripted speech peer and compares the outcome, the
 * host's events and the peer's log. StreamTest::run builds a feed channel, lets a second thread
 * fill it and runs the session on the calling thread, so audio, release and answers can overlap as
 * the test needs. The peer's script says what it answers during the audio and after the finish,
 * and its log shows what really crossed the socket and in which order. The first test checks the
 * message, URL and header helpers without a connection. Failures are judged by stage, cause and
 * text, and most session tests also look for the key in whatever came out.
 */
#include "dictation/engine/stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "dictation/engine/ws_socket.hpp"
#include "tests/dictation/engine/dictate_fixture.hpp"
#include "tests/dictation/engine/stt_peer.hpp"

using namespace mivo;
using namespace mivo::dictation;
using namespace mivo::dictation::testing;
using Json = nlohmann::json;

namespace {

// Distinctive enough that a plain text search finds it wherever it turns up, which expect_no_key
// relies on.
const std::string kKey = "planted-key-5b1e";

// 3200 bytes are 100 ms of 16-bit mono at 16 kHz. The number shifts the pattern, so neighbouring
// chunks differ; it repeats after 256.
std::vector<std::uint8_t> pcm_chunk(int n) {
    std::vector<std::uint8_t> out(3200);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7 + n) & 0xFF);
    return out;
}

// The outcome holds a Transcript, a StreamFailure or a NoResult. The events are taken from the
// host after the session, and after its closing when run() does that itself.
struct SessionRun {
    StreamOutcome outcome;
    std::vector<Event> events;
    std::function<void()> close_after;  // what the session left of its closing, when not run yet
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/mivo-stream-XXXXXX";
        dir = mkdtemp(tmpl);
        dictate = std::make_shared<Dictate>(host, nullptr);
    }
    void TearDown() override {
        dictate.reset();
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs a session with the ticket against whatever the feed holds; `feeding` may go on sending
    // while the session runs.
    // `queued_first`: the whole feeding is queued before the session starts, so the session never
    // finds the feed empty (the channel never blocks a sender). The closing that a final text leaves
    // runs after the session, as the stream task runs it, unless `keep_closing` keeps it for the test.
    SessionRun run(records::Ticket ticket, std::string language, const std::function<void(FeedSender&)>& feeding,
                   bool queued_first = false, bool keep_closing = false) {
        auto [tx, rx] = make_channel<FeedMessage>();
        // The job's start lies two seconds in the past. That gives connect_ms a known lower bound
        // of 2000 without any waiting.
        StreamJob job{1, std::move(ticket), std::move(language), system_clock().awake() - std::chrono::seconds(2),
                      std::move(rx)};
        // Has to come before the sender moves into the thread below. That thread then owns the
        // sender, and its end destroys it, which is how a test lets the feed end without a finish
        // or an abandon.
        if (queued_first) feeding(tx);
        std::thread feeder([&, tx = std::move(tx)]() mutable {
            if (!queued_first) feeding(tx);
        });
        auto outcome = run_stream_session(*dictate, job);
        // The session may stop long before the feeder does. Closing the receiving end first means
        // nobody reads the rest, and the join makes sure the feeder no longer touches the test's
        // references when run() returns.
        job.feed.close();
        feeder.join();
        // exchange empties the member before the call, so the SessionRun carries a closing only
        // when it has not run.
        if (job.close_after && !keep_closing) std::exchange(job.close_after, nullptr)();
        return SessionRun{std::move(outcome), host.take(), std::move(job.close_after)};
    }

    // Without a URL the ticket leaves the address open; the failure cases without a peer start
    // from that and may set their own.
    static records::Ticket ticket(std::string engine, std::optional<std::string> url) {
        records::Ticket t;
        t.engine = std::move(engine);
        t.key.value = kKey;
        t.url = std::move(url);
        return t;
    }

    // release_ago moves the moment of release into the past. With 6 s the 5 s limit for the answer
    // has already run out when the finish is read, so the timeout cases need no real wait.
    static void chunks_then_finish(FeedSender& tx, int n, Nanos release_ago = Nanos{0}) {
        for (int i = 0; i < n; ++i) tx.send(FeedMessage::chunk(pcm_chunk(i)));
        tx.send(FeedMessage::finish(false, 1'700'000'000'000, system_clock().awake() - release_ago));
    }

    // Sends the chunks, waits until the peer has answered something, then releases.
    static void answer_then_finish(FeedSender& tx, const SttPeer& peer, int n) {
        for (int i = 0; i < n; ++i) tx.send(FeedMessage::chunk(pcm_chunk(i)));
        // Polls for up to 5 s and then goes on regardless, so a silent peer shows up in the test's
        // own checks and not as a hang.
        for (int i = 0; i < 500 && peer.log_text().find("\"sent\"") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The log entry only says that the peer has sent its answer; the pause gives the session
        // time to read it before the release arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tx.send(FeedMessage::finish(false, 1'700'000'000'000, system_clock().awake()));
    }

    std::filesystem::path dir;
    // Declared before dictate, which is built on it, so it is also destroyed later.
    RecordingHost host{system_clock()};
    std::shared_ptr<Dictate> dictate;
};

// Looks at the two places where text leaves a session without being a transcript: the failure
// message and the event payloads.
void expect_no_key(const SessionRun& r) {
    if (auto* f = std::get_if<StreamFailure>(&r.outcome)) {
        EXPECT_EQ(f->message.find(kKey), std::string::npos) << f->message;
    }
    for (const auto& e : r.events) EXPECT_EQ(e.payload.find(kKey), std::string::npos) << e.name;
}

}  // namespace

TEST(StreamPieces, SonioxConfigurationAndElevenLabsMessages) {
    records::Ticket t;
    // A ticket without a model or terms gets the built-in model and two fixed terms, and the
    // region is cut off, so "de-AT" becomes the hint "de".
    EXPECT_EQ(soniox_config(t, "de-AT"),
              "{\"audio_format\":\"pcm_s16le\",\"context\":{\"terms\":[\"Mivo\",\"мив\"]},\"language_hints\":[\"de\"],"
              "\"model\":\"stt-rt-v6\",\"num_channels\":1,\"sample_rate\":16000}");
    // An empty model is sent as it is, unlike a missing one. Terms are trimmed, empty ones dropped
    // and repeats removed, also against the fixed ones, so four entries add only "Acme". With
    // "auto" the language hints give way to language identification.
    t.model = "";
    t.terms = {" Mivo ", "Acme", "  Acme", ""};
    EXPECT_EQ(soniox_config(t, "auto"),
              "{\"audio_format\":\"pcm_s16le\",\"context\":{\"terms\":[\"Mivo\",\"мив\",\"Acme\"]},"
              "\"enable_language_identification\":true,\"model\":\"\",\"num_channels\":1,\"sample_rate\":16000}");
    EXPECT_EQ(audio_chunk_message({}, true),
              "{\"audio_base_64\":\"\",\"commit\":true,\"message_type\":\"input_audio_chunk\",\"sample_rate\":16000}");
    const std::uint8_t pcm[] = {0, 1, 2, 0xFF};
    EXPECT_EQ(audio_chunk_message(pcm, false),
              "{\"audio_base_64\":\"AAEC/w==\",\"commit\":false,\"message_type\":\"input_audio_chunk\",\"sample_rate\":16000}");
    // Base64 turns 3200 bytes into 1067 groups of 4 characters, the last one padded, which is
    // 4268; the JSON around them takes 90 more.
    EXPECT_EQ(audio_chunk_message(pcm_chunk(0), false).size(), 4268u + 90u);

    struct UrlCase {
        std::string base, language, key, want;
    };
    // In the query a space becomes + and & becomes %26, so a key cannot start a parameter of its
    // own. A base that already has a query is continued with &, a fragment stays at the very end,
    // and "auto" sends no language_code.
    const UrlCase urls[] = {
        {"wss://h/v1/rt", "en-US", "a b&c", "wss://h/v1/rt?model_id=m&audio_format=pcm_16000&commit_strategy=manual&language_code=en&token=a+b%26c"},
        {"wss://h/rt?x=1#frag", "auto", "k", "wss://h/rt?x=1&model_id=m&audio_format=pcm_16000&commit_strategy=manual&token=k#frag"},
    };
    for (const auto& u : urls) EXPECT_EQ(elevenlabs_url(u.base, "m", u.language, u.key), u.want);

    struct Parse {
        std::string url;
        bool ok;
        std::string target;
    };
    // Plain ws is accepted only for loopback hosts, in name, IPv4 or bracketed IPv6 form; a remote
    // host needs wss. The query stays part of the target, and a missing path becomes "/".
    const Parse parses[] = {{"wss://stt.example.com/ws?x=1", true, "/ws?x=1"},
                            {"ws://127.0.0.1:9/a", true, "/a"},
                            {"ws://[::1]:9", true, "/"},
                            {"ws://localhost:9/a", true, "/a"},
                            {"ws://stt.example.com/a", false, ""},
                            {"http://127.0.0.1/a", false, ""},
                            {"wss://:9/a", false, ""}};
    for (const auto& p : parses) {
        auto r = parse_ws_url(p.url);
        EXPECT_EQ(r.has_value(), p.ok) << p.url;
        if (r) {
            EXPECT_EQ(r->target, p.target) << p.url;
        } else {
            EXPECT_EQ(r.error().rfind("URL error: ", 0), 0u);
        }
    }
    // Tabs and bytes above 0x7F are allowed. Control characters such as a line feed, which would
    // start a new header line, and DEL are refused.
    EXPECT_TRUE(valid_header_value("Bearer a\tb\xC3\xA9"));
    EXPECT_FALSE(valid_header_value("Bearer a\nb"));
    EXPECT_FALSE(valid_header_value("Bearer a\x7F"));
}

TEST_F(StreamTest, SonioxStreamsEverythingAndGivesTheFinalText) {
    // One token that is not final comes during the audio and the final ones after the finish. The
    // first has to become an early event without its leading spaces, and the others make up the
    // text.
    Json script = {{"after", {{"2", Json::array({Json{{"tokens", Json::array({Json{{"text", "  Hal"}, {"is_final", false}}})}}})}}},
                   {"on_finish",
                    Json::array({Json{{"tokens", Json::array({Json{{"text", "Hallo "}, {"is_final", true}, {"language", "de"}},
                                                              Json{{"text", "Welt "}, {"is_final", true}, {"language", "en"}},
                                                              Json{{"text", "!"}, {"is_final", true}, {"language", "de"}},
                                                              Json{{"text", "<fin>"}, {"is_final", true}}})}}})}};
    SttPeer peer("soniox", script, dir);
    ASSERT_GT(peer.port(), 0);
    auto t = ticket("soniox", peer.url());
    t.terms = {"Acme"};
    // Released only after the peer has answered, so the early token arrives while audio is still
    // expected. The closing is kept back, so the test can see the state before it.
    auto r = run(t, "auto", [&](FeedSender& tx) { answer_then_finish(tx, peer, 3); }, false, true);
    auto* tr = std::get_if<Transcript>(&r.outcome);
    ASSERT_TRUE(tr) << (std::holds_alternative<StreamFailure>(r.outcome) ? std::get<StreamFailure>(r.outcome).message : "");
    // The final text comes before the socket's closing: nothing of it has gone out yet.
    ASSERT_TRUE(r.close_after);
    // Time for a frame to arrive if one had been sent too soon; without it the two checks below
    // could pass just because the log lags behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.log_text().find("\"binary\": 0"), std::string::npos);
    EXPECT_EQ(peer.log_text().find("\"closed\""), std::string::npos);
    r.close_after();
    for (int i = 0; i < 100 && peer.log_text().find("\"closed\": 1000") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Token texts are joined as they are, "Hallo " + "Welt " + "!", and the "<fin>" marker does
    // not become part of them. The language "de" stands on two of the three tokens.
    EXPECT_EQ(tr->text, "Hallo Welt !");
    EXPECT_EQ(tr->language, "de");
    EXPECT_EQ(tr->released_at, 1'700'000'000'000u);
    EXPECT_GE(tr->connect_ms, 2000u);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].name, "dictate-early");
    EXPECT_EQ(r.events[0].payload, "{\"id\":1,\"text\":\"Hal\"}");

    auto log = peer.log();
    ASSERT_GE(log.size(), 7u);
    // The first log entry is the upgrade request and the second the configuration, which has to go
    // out before any audio.
    EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer " + kKey);
    EXPECT_EQ(log[0]["request"], "/stream");
    EXPECT_EQ(log[1]["text"], "{\"audio_format\":\"pcm_s16le\",\"context\":{\"terms\":[\"Mivo\",\"мив\",\"Acme\"]},"
                              "\"enable_language_identification\":true,\"model\":\"stt-rt-v6\",\"num_channels\":1,"
                              "\"sample_rate\":16000}");
    std::vector<int> binary;
    for (const auto& e : log)
        if (e.contains("binary")) binary.push_back(e["binary"]);
    EXPECT_EQ(binary, (std::vector<int>{3200, 3200, 3200, 0}));
    bool finalize = false, empty_frame = false;
    for (const auto& e : log) {
        if (e.contains("text") && e["text"] == "{\"type\":\"finalize\"}") finalize = true;
        // Takes the value of finalize at that moment, so it turns true only if the empty frame
        // came after the finalize message. A swapped order would leave it false.
        if (e.contains("binary") && e["binary"] == 0) empty_frame = finalize;
    }
    EXPECT_TRUE(finalize);
    EXPECT_TRUE(empty_frame);
    expect_no_key(r);
}

TEST_F(StreamTest, ElevenLabsCarriesTheKeyInTheQueryAndJoinsCommittedTexts) {
    // A committed text and a partial one come during the audio, a second committed one after the
    // finish. Only the committed ones count, and the partial one gives no early event.
    Json script = {{"after", {{"1", Json::array({Json{{"message_type", "committed_transcript"}, {"text", "first"}},
                                                 Json{{"message_type", "partial_transcript"}, {"text", "x"}}})}}},
                   {"on_finish", Json::array({Json{{"message_type", "committed_transcript"}, {"text", " second "}}})}};
    SttPeer peer("elevenlabs", script, dir);
    ASSERT_GT(peer.port(), 0);
    auto r = run(ticket("elevenlabs", peer.url()), "en-US", [&](FeedSender& tx) { answer_then_finish(tx, peer, 2); });
    auto* tr = std::get_if<Transcript>(&r.outcome);
    ASSERT_TRUE(tr);
    // Texts are joined with one space and trimmed at the outer ends only. The second space is the
    // one " second " brought along, and its trailing one is gone.
    EXPECT_EQ(tr->text, "first  second");
    EXPECT_FALSE(tr->language);
    EXPECT_TRUE(r.events.empty());
    auto log = peer.log();
    EXPECT_EQ(log[0]["request"], "/stream?model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual"
                                 "&language_code=en&token=" + kKey);
    // This engine gets the key in the query, so it must not be in a header as well.
    EXPECT_FALSE(log[0]["headers"].contains("Authorization"));
    // No configuration comes first here: the message right after the upgrade already carries
    // audio, as base64 inside JSON.
    EXPECT_EQ(log[1]["text"], audio_chunk_message(pcm_chunk(0), false));
    // The closing has run inside run(), but the peer logs it in its own time, so this waits for up
    // to a second.
    for (int i = 0; i < 100 && peer.log_text().find("\"closed\": 1000") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.log().back().value("closed", -1), 1000);
    expect_no_key(r);
}

namespace {

// Spoken words, 16 kHz mono 16-bit, in 100 ms chunks; empty when espeak-ng or ffmpeg is missing.
std::vector<std::vector<std::uint8_t>> spoken_chunks(const std::string& words) {
    std::vector<std::vector<std::uint8_t>> out;
    // The words stand between single quotes in a shell command, so they must not contain one
    // themselves.
    const std::string cmd = "espeak-ng -v en-us --stdout '" + words +
                            "' 2>/dev/null | ffmpeg -v error -i - -f s16le -ac 1 -ar 16000 - 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    std::vector<std::uint8_t> chunk(3200);
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
        // The last read may be short and gives a shorter chunk. The size is restored afterwards
        // because fread takes its limit from it.
        chunk.resize(n);
        out.push_back(chunk);
        chunk.resize(3200);
    }
    // The status is that of ffmpeg, the last command of the pipe. If it failed, the speech read so
    // far is dropped, so a caller never works with half a sentence.
    if (::pclose(f) != 0) out.clear();
    return out;
}

}  // namespace

TEST_F(StreamTest, BothEnginesCarrySpokenWordsToARealRecogniser) {
    const std::string hear = std::string(MIVO_BINARY_DIR) + "/tools/sphinx_hear/sphinx_hear";
    // The recogniser is optional and its absence skips the test, while missing speech tools fail
    // it at the assertion below.
    if (!std::filesystem::exists(hear)) GTEST_SKIP() << "sphinx_hear was not built (no pocketsphinx development files)";
    const auto speech = spoken_chunks("hello world");
    ASSERT_GE(speech.size(), 5u) << "espeak-ng and ffmpeg give the spoken words";
    for (const char* engine : {"soniox", "elevenlabs"}) {
        SCOPED_TRACE(engine);
        SttPeer peer(engine, Json{{"transcribe", true}}, dir / engine, {"--hear", hear});
        ASSERT_GT(peer.port(), 0);
        auto r = run(ticket(engine, peer.url()), "en", [&](FeedSender& tx) {
            for (const auto& c : speech) tx.send(FeedMessage::chunk(c));
            tx.send(FeedMessage::finish(false, 1'700'000'000'000, system_clock().awake()));
        });
        auto* tr = std::get_if<Transcript>(&r.outcome);
        ASSERT_TRUE(tr) << (std::holds_alternative<StreamFailure>(r.outcome) ? std::get<StreamFailure>(r.outcome).message : "");
        // What the recogniser heard is what the peer answered and what the stream gives.
        std::string answered;
        // Each answer overwrites the one before, so the last thing the peer sent is kept.
        for (const auto& e : peer.log())
            if (e.contains("sent")) answered = e["sent"];
        ASSERT_FALSE(answered.empty());
        EXPECT_FALSE(tr->text.empty()) << "the recogniser heard nothing in " << speech.size() << " chunks";
        // The session's text is searched for inside the raw message, which also holds the JSON
        // around it, so equality would not do.
        EXPECT_NE(answered.find(tr->text), std::string::npos) << answered;
        expect_no_key(r);
    }
}

TEST_F(StreamTest, EachFailureRowGivesItsStageAndTextAndNeverTheKey) {
    struct Case {
        const char* name;
        std::string engine;
        Json script;                                    // null: no peer
        std::function<void(records::Ticket&)> edit;     // on the ticket
        std::function<void(FeedSender&, SttPeer*)> feeding;
        std::string stage;
        std::string message;  // exact, or the start when it ends in "…"
        records::FailCause cause;
        bool queued_first = false;  // all the audio waits in the feed before the session starts
    };
    // The plain ending for cases where the failure does not depend on timing: two chunks and a
    // release at the present moment.
    auto finish_now = [](FeedSender& tx, SttPeer*) { chunks_then_finish(tx, 2); };
    // Audio queued before the session starts (see queued_first), so sends are still under way when
    // the peer goes, however fast the session drains the feed.
    auto flood = [](FeedSender& tx, SttPeer*) { chunks_then_finish(tx, 3000); };
    // Rows with a null script start no peer, because the session fails before or while connecting.
    // The rows show how causes are told apart: an answer that turns the key down is Refused, an
    // address that cannot be used is Unreachable, an orderly close is Closed, a cut connection is
    // Broken and a passed time limit is Silent. Engine names are matched with case, so "Soniox" is
    // unknown.
    const Case cases[] = {
        {"unknown engine", "Soniox", nullptr, {}, finish_now, "engine",
         "the server named an engine this build does not speak: Soniox", records::FailCause::Refused},
        {"key with a line feed", "soniox", nullptr, [](records::Ticket& t) { t.key.value = kKey + "\nX: y"; }, finish_now,
         "key", "failed to parse header value", records::FailCause::Unreachable},
        {"ws to a remote host", "elevenlabs", nullptr, [](records::Ticket& t) { t.url = "ws://stt.example.com/rt"; },
         finish_now, "connect", "URL error: …", records::FailCause::Unreachable},
        {"refused upgrade", "soniox", Json{{"refuse", 401}}, {}, finish_now, "connect", "HTTP error: 401 Unauthorized", records::FailCause::Refused},
        {"refused upgrade", "elevenlabs", Json{{"refuse", 403}}, {}, finish_now, "connect", "HTTP error: 403 Forbidden", records::FailCause::Refused},
        {"nobody listening", "soniox", nullptr, [](records::Ticket& t) { t.url = "ws://127.0.0.1:9/x"; }, finish_now,
         "connect", "IO error: Connection refused (os error 111)", records::FailCause::Unreachable},
        {"engine error", "soniox", Json{{"after", {{"2", Json::array({Json{{"error_code", 401}, {"error_message", "bad key"}}})}}}},
         {}, finish_now, "engine", "Soniox 401: bad key", records::FailCause::Refused},
        {"engine error", "elevenlabs",
         Json{{"after", {{"1", Json::array({Json{{"message_type", "auth_error"}, {"message", "bad token"}}})}}}}, {},
         finish_now, "engine", "ElevenLabs auth_error: \"bad token\"", records::FailCause::Refused},
        {"text that is no JSON", "soniox", Json{{"on_finish", Json::array({Json{{"raw", "{oops"}}})}}, {}, finish_now,
         "receive", "…", records::FailCause::Unreadable},
        {"closed before the answer", "soniox", Json{{"on_finish", Json::array()}, {"close", {{"code", 1000}}}}, {},
         finish_now, "receive", "Soniox closed the socket before <fin>", records::FailCause::Closed},
        {"closed before the answer", "elevenlabs", Json{{"on_finish", Json::array()}, {"close", {{"code", 1000}}}}, {},
         finish_now, "receive", "ElevenLabs closed the socket before the commit", records::FailCause::Closed},
        {"connection cut", "soniox", Json{{"on_finish", Json::array()}, {"close", "cut"}}, {}, finish_now, "receive", "…", records::FailCause::Broken},
        {"no answer 5 s after an old release", "soniox", Json::object(), {},
         [](FeedSender& tx, SttPeer*) { chunks_then_finish(tx, 1, std::chrono::seconds(6)); }, "finish",
         "no <fin> 5 s after release", records::FailCause::Silent},
        {"no answer 5 s after an old release", "elevenlabs", Json::object(), {},
         [](FeedSender& tx, SttPeer*) { chunks_then_finish(tx, 1, std::chrono::seconds(6)); }, "finish",
         "no commit 5 s after release", records::FailCause::Silent},
        {"closed with a reason while audio is sent", "soniox",
         Json{{"after", {{"2", Json::array()}}}, {"close", {{"code", 1008}, {"reason", "bad audio"}}}}, {}, flood, "send",
         "Soniox …", records::FailCause::Closed, true},
        {"closed without a code while audio is sent", "elevenlabs",
         Json{{"after", {{"1", Json::array()}}}, {"close", {{"code", nullptr}}}}, {}, flood, "send", "ElevenLabs …",
         records::FailCause::Closed, true},
        {"microphone failed", "soniox", Json::object(), {},
         [](FeedSender& tx, SttPeer*) {
             // One chunk goes ahead, so the microphone fails in the middle of a recording. Its
             // text has to come out unchanged.
             tx.send(FeedMessage::chunk(pcm_chunk(0)));
             tx.send(FeedMessage::mic_failed("The requested device is no longer available. For example, it has been unplugged."));
         },
         "mic", "The requested device is no longer available. For example, it has been unplugged.", records::FailCause::Microphone},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Several rows share a name and differ only in the engine, so both are needed to tell
        // which one failed.
        SCOPED_TRACE(std::string(c.name) + " / " + c.engine);
        std::unique_ptr<SttPeer> peer;
        if (!c.script.is_null()) {
            // Each peer gets a folder of its own, so no log mixes with that of an earlier row.
            peer = std::make_unique<SttPeer>(c.engine == "Soniox" ? "soniox" : c.engine, c.script, dir / std::to_string(n++));
            ASSERT_GT(peer->port(), 0);
        }
        auto t = ticket(c.engine, peer ? std::optional(peer->url()) : std::nullopt);
        // Runs after the peer's URL has been filled in, so an edit can replace the URL as well as
        // the key.
        if (c.edit) c.edit(t);
        auto r = run(t, "en", [&](FeedSender& tx) { c.feeding(tx, peer.get()); }, c.queued_first);
        auto* f = std::get_if<StreamFailure>(&r.outcome);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->stage, c.stage);
        EXPECT_EQ(f->cause, c.cause) << "as " << json::write(f->cause) << ": " << f->message;
        if (c.message.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured and not taken
            // as 1. A row with nothing but the ellipsis asks only for some text.
            const auto start = c.message.substr(0, c.message.size() - std::string("…").size());
            EXPECT_EQ(f->message.substr(0, start.size()), start) << f->message;
            EXPECT_GT(f->message.size(), start.size()) << f->message;
            // A failed send is explained: what the engine said (or that it said nothing), then the failure.
            if (c.stage == "send") {
                EXPECT_NE(f->message.find(" \u2014 "), std::string::npos) << f->message;
            }
        } else {
            EXPECT_EQ(f->message, c.message);
        }
        expect_no_key(r);
    }
}

// What an engine sends is bounded: one message of 10 MiB (a single token or committed text), or
// text that grows past what a dictation holds over several messages, fails the dictation with a
// sentence that says so (no text comes out to paste or keep), and the next dictation works.
TEST_F(StreamTest, WhatAnEngineSendsIsBounded) {
    const std::string huge(10u << 20, 'a');
    // Two parts are 60 KiB and stay under the 64 KiB bound, the third makes 90 KiB and passes it.
    // Each one is far below the 1 MiB limit for a message, so the two limits are tested apart from
    // each other.
    const std::string part(30u << 10, 'b');  // three of them pass the text's bound
    auto soniox_token = [](const std::string& text) {
        return Json{{"tokens", Json::array({Json{{"text", text}, {"is_final", true}}})}};
    };
    auto committed = [](const std::string& text) { return Json{{"message_type", "committed_transcript"}, {"text", text}}; };
    struct Case {
        const char* name;
        std::string engine;
        Json script;
        std::string message;
    };
    const Case cases[] = {
        {"one 10 MiB token", "soniox",
         Json{{"on_finish", Json::array({soniox_token(huge), Json{{"tokens", Json::array({Json{{"text", "<fin>"}, {"is_final", true}}})}}})}},
         "Soniox sent a message of more than 1 MiB, more than a dictation can hold"},
        {"one 10 MiB committed text", "elevenlabs", Json{{"on_finish", Json::array({committed(huge)})}},
         "ElevenLabs sent a message of more than 1 MiB, more than a dictation can hold"},
        {"final tokens past the bound", "soniox",
         Json{{"after", {{"2", Json::array({soniox_token(part), soniox_token(part), soniox_token(part)})}}},
              {"on_finish", Json::array({Json{{"tokens", Json::array({Json{{"text", "<fin>"}, {"is_final", true}}})}}})}},
         "Soniox sent more text than a dictation can hold (over 64 KiB)"},
        {"committed texts past the bound", "elevenlabs",
         Json{{"after", {{"1", Json::array({committed(part), committed(part)})}}},
              {"on_finish", Json::array({committed(part)})}},
         "ElevenLabs sent more text than a dictation can hold (over 64 KiB)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.engine);
        SttPeer peer(c.engine, c.script, dir / ("bound" + std::to_string(n++)));
        ASSERT_GT(peer.port(), 0);
        // Texts scripted during the audio need a release that waits for them. Otherwise the finish
        // could overtake them, and the total would not build up while audio is still being sent.
        const bool early = c.script.contains("after");  // the texts come before the release
        auto r = run(ticket(c.engine, peer.url()), "en", [&](FeedSender& tx) {
            if (early)
                answer_then_finish(tx, peer, 3);
            else
                chunks_then_finish(tx, 3);
        });
        auto* f = std::get_if<StreamFailure>(&r.outcome);
        ASSERT_TRUE(f) << "a text of " << (std::holds_alternative<Transcript>(r.outcome) ? std::get<Transcript>(r.outcome).text.size() : 0) << " bytes came out";
        // Both limits end in the same stage and cause; only the sentence tells a message that is
        // too long from a text that is.
        EXPECT_EQ(f->stage, "receive");
        EXPECT_EQ(f->cause, records::FailCause::TooLong);
        EXPECT_EQ(f->message, c.message);
        // Nothing of the text went out as early text either beyond what a message may hold.
        for (const auto& e : r.events) EXPECT_LT(e.payload.size(), kSocketMessageLimit) << e.name;
    }
    // The next dictation, against a peer that answers as usual, gives its text.
    SttPeer peer("soniox", Json{{"on_finish", Json::array({soniox_token("next one"), Json{{"tokens", Json::array({Json{{"text", "<fin>"}, {"is_final", true}}})}}})}},
                 dir / "after");
    // Uses the same Dictate as the failed sessions before it, so anything they left behind would
    // show here.
    auto r = run(ticket("soniox", peer.url()), "en", [](FeedSender& tx) { chunks_then_finish(tx, 2); });
    auto* tr = std::get_if<Transcript>(&r.outcome);
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->text, "next one");
}

TEST_F(StreamTest, ADroppedPressOrAnEndedFeedGivesNothingAfterSetup) {
    // A dropped press sends an explicit abandon. In the other round the feeder just returns, its
    // sender is destroyed and the feed ends without a word; both have to give NoResult.
    for (const bool dropped : {true, false}) {
        SttPeer peer("soniox", Json::object(), dir / (dropped ? "dropped" : "ended"));
        ASSERT_GT(peer.port(), 0);
        auto r = run(ticket("soniox", peer.url()), "en", [&](FeedSender& tx) {
            tx.send(FeedMessage::chunk(pcm_chunk(0)));
            if (dropped) tx.send(FeedMessage::abandon());
        });
        EXPECT_TRUE(std::holds_alternative<NoResult>(r.outcome));
        // Lets the peer write the closing to its log before it is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto log = peer.log();
        ASSERT_GE(log.size(), 3u);
        EXPECT_TRUE(log[1].contains("text"));  // the configuration still went out first
        // Even without a result the socket is closed in order with code 1000 and not just dropped.
        EXPECT_EQ(log.back().value("closed", -1), 1000);
    }
}

TEST_F(StreamTest, TlsVerifiesThePeerAgainstTheTrustedRoots) {
    const auto cert = dir / "cert.pem", key = dir / "key.pem";
    // The certificate is self-signed and marked as a CA, so it can serve as its own trusted root.
    // It is valid for the loopback IP address and not for the name localhost.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                            "subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Here "<fin>" comes without is_final and still ends the dictation, and it stays out of the
    // text.
    Json script = {{"on_finish", Json::array({Json{{"tokens", Json::array({Json{{"text", "ok"}, {"is_final", true}},
                                                                           Json{{"text", "<fin>"}}})}}})}};
    SttPeer peer("soniox", script, dir / "tls", {"--cert", cert.string(), "--key", key.string()});
    ASSERT_GT(peer.port(), 0);

    // Nothing trusts the new certificate yet, so the handshake has to fail before any session data
    // is sent.
    auto untrusted = run(ticket("soniox", peer.url("wss")), "en", [](FeedSender& tx) { chunks_then_finish(tx, 1); });
    auto* f = std::get_if<StreamFailure>(&untrusted.outcome);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stage, "connect");
    EXPECT_EQ(f->message.rfind("TLS error: ", 0), 0u) << f->message;

    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // The variable takes effect although a session in this process has already failed without it,
    // so the roots must be read anew for a connection.
    auto trusted = run(ticket("soniox", peer.url("wss")), "en", [](FeedSender& tx) { chunks_then_finish(tx, 1); });
    // Same peer and same trusted root, but under a name the certificate does not carry. This shows
    // that the host name is checked as well as the chain.
    auto wrong_name = run(ticket("soniox", "wss://localhost:" + std::to_string(peer.port()) + "/x"), "en",
                          [](FeedSender& tx) { chunks_then_finish(tx, 1); });
    ::unsetenv("SSL_CERT_FILE");
    // The checks wait until the variable is removed, because a failed assertion leaves the test at
    // once and would pass the setting on to later tests.
    auto* tr = std::get_if<Transcript>(&trusted.outcome);
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->text, "ok");
    auto* wrong = std::get_if<StreamFailure>(&wrong_name.outcome);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->message.rfind("TLS error: ", 0), 0u) << wrong->message;
}
