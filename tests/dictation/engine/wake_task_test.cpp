// The wake-word stream task: the loop that passes the press's audio on and keeps a copy, the
// closing events "wake-final" and "wake-failed" (members in key order), the clips kept for failed
// requests, the 20 s limit on the virtual clock, and the task against the local peer.
#include "dictation/engine/wake_task.hpp"

#include <gtest/gtest.h>

#include "dictation/engine/stream.hpp"
#include "tests/dictation/engine/dictate_fixture.hpp"
#include "tests/dictation/engine/stt_peer.hpp"

using namespace mivo;
using namespace mivo::dictation;
using namespace mivo::dictation::testing;
using Json = nlohmann::json;

namespace {

// A recognisable value carried by each ticket, so that the peer test can search event payloads for
// it.
const std::string kWakeKey = "planted-key-77aa";
constexpr std::uint64_t kReleasedAt = 1'700'000'123'456;

// Byte i is (i * 5 + n) mod 256, so chunk(1) starts 1, 6, 11. A different n below 256 changes the
// bytes, which shows up lost or swapped chunks, and a shorter chunk is a prefix of a longer one
// with the same n.
std::vector<std::uint8_t> chunk(int n, std::size_t size = 3200) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 5 + n) & 0xFF);
    return out;
}

// Scripted sessions open no connection and leave the url out; the peer test passes the address of
// its local peer.
records::Ticket wake_ticket(std::string engine, std::optional<std::string> url = std::nullopt) {
    records::Ticket t;
    t.engine = std::move(engine);
    t.key.value = kWakeKey;
    t.url = std::move(url);
    return t;
}

// A session as the stream gives it, without a socket: it reads its feed like the real one and ends
// as scripted. `fail_at_once` fails before reading anything (a refused connection).
struct ScriptedSession {
    std::optional<StreamFailure> fail_at_once;
    // Returned when a finish message arrives, whatever audio came before it.
    Transcript heard;
    std::atomic<bool> saw_early{false};

    // Audio is read and thrown away until another kind of message decides the outcome. A feed that
    // ends without one gives NoResult, as an abandon does, while a microphone failure becomes a
    // failure at stage "mic" with the message's own text.
    StreamOutcome operator()(Dictate&, StreamJob& job) {
        if (job.early) saw_early = true;
        if (fail_at_once) return *fail_at_once;
        for (;;) {
            auto m = job.feed.recv();
            if (!m) return NoResult{};
            switch (m->kind) {
                case FeedMessage::Kind::audio: continue;
                case FeedMessage::Kind::finish: return heard;
                case FeedMessage::Kind::abandon: return NoResult{};
                case FeedMessage::Kind::mic_failed: return StreamFailure{m->text, "mic"};
            }
        }
    }
};

// Runs the task on a virtual clock that stands still unless a test moves it, so held times come
// out exact. Dictate gets no session callback here, because the task is handed its session
// directly.
class WakeTaskTest : public ::testing::Test {
protected:
    // Runs the task over a feed that `feeding` fills (then drops its sender unless it keeps it).
    std::vector<Event> run(ScriptedSession& session, std::string language,
                           const std::function<void(FeedSender&)>& feeding, std::uint64_t id = 7) {
        auto [tx, rx] = make_channel<FeedMessage>();
        StreamJob job{id, wake_ticket("soniox"), std::move(language), press_at, std::move(rx)};
        // The whole feed is queued before the task starts, and then the sender is dropped. Without
        // that drop, a feed with no finish would leave the loop waiting for a time limit that the
        // standing clock never reaches.
        feeding(tx);
        tx.reset();
        // Passed by reference, so that the caller can look at saw_early on its own session
        // afterwards.
        run_wake_word_task(*dictate, job, std::ref(session));
        return host.take();
    }

    // The order of these members matters: host is built from the clock, dictate from the host, and
    // press_at reads the clock. Destruction runs the other way, so the fixture's reference to
    // dictate goes before the host.
    VirtualClock clock;
    RecordingHost host{clock};
    std::shared_ptr<Dictate> dictate = std::make_shared<Dictate>(host, nullptr);
    Nanos press_at = clock.awake();
};

// A failure is rescuable here when audio was heard and a finish followed it. Failing either
// condition, the event carries null for heldMs and spokeUntil, and no clip is kept.
TEST_F(WakeTaskTest, EachOutcomeGivesItsEventAndKeepsTheClipOnlyWhenItCanBeRescued) {
    const StreamFailure refused{"HTTP error: 401 Unauthorized", "connect"};
    struct Case {
        const char* name;
        bool fail_at_once;
        std::string language;
        // Takes the press time as an argument, because the table is built once and the release
        // times are worked out relative to it.
        std::function<void(FeedSender&, Nanos)> feeding;
        std::optional<std::string> event;  // name and payload; none: no event at all
        std::string payload;
        std::size_t clip_bytes;  // 0: no clip kept
    };
    auto speech_then_finish = [](FeedSender& tx, Nanos press) {
        for (int i = 0; i < 3; ++i) tx.send(FeedMessage::chunk(chunk(i)));
        // The release is 1500 ms and 999,999 ns after the press, one nanosecond short of 1501 ms.
        // The failure event must say 1500, so the held time is cut down to whole milliseconds and
        // not rounded.
        tx.send(FeedMessage::finish(false, kReleasedAt, press + std::chrono::milliseconds(1500) + Nanos(999'999)));
        tx.send(FeedMessage::chunk(chunk(9)));  // after the finish: not read
    };
    const Case cases[] = {
        {"refused at once while the user goes on speaking", true, "auto", speech_then_finish, "wake-failed",
         R"({"engine":"soniox","heldMs":1500,"id":7,"message":"HTTP error: 401 Unauthorized","rescuable":true,"spokeUntil":1700000123456,"stage":"connect"})",
         3 * 3200},
        {"failed and the feed ended without a finish", true, "auto",
         [](FeedSender& tx, Nanos) { tx.send(FeedMessage::chunk(chunk(1))); }, "wake-failed",
         R"({"engine":"soniox","heldMs":null,"id":7,"message":"HTTP error: 401 Unauthorized","rescuable":false,"spokeUntil":null,"stage":"connect"})",
         0},
        {"failed after a finish that came before any audio", true, "auto",
         [](FeedSender& tx, Nanos p) { tx.send(FeedMessage::finish(false, kReleasedAt, p + std::chrono::seconds(1))); },
         "wake-failed",
         R"({"engine":"soniox","heldMs":null,"id":7,"message":"HTTP error: 401 Unauthorized","rescuable":false,"spokeUntil":null,"stage":"connect"})",
         0},
        {"a release before the press counts 0 ms", true, "auto",
         [](FeedSender& tx, Nanos p) {
             tx.send(FeedMessage::chunk(chunk(1, 10)));
             // The difference is -1000 ms, which must come out as 0. The press still counts as
             // finished, so its 10 bytes are kept.
             tx.send(FeedMessage::finish(false, kReleasedAt, p - std::chrono::seconds(1)));
         },
         "wake-failed",
         R"({"engine":"soniox","heldMs":0,"id":7,"message":"HTTP error: 401 Unauthorized","rescuable":true,"spokeUntil":1700000123456,"stage":"connect"})",
         10},
        {"the microphone failed", false, "auto",
         [](FeedSender& tx, Nanos) {
             tx.send(FeedMessage::chunk(chunk(1)));
             // Audio was heard but no finish came, so this failure can't be rescued, although the
             // session itself had been reading normally.
             tx.send(FeedMessage::mic_failed("the microphone went away"));
         },
         "wake-failed",
         R"({"engine":"soniox","heldMs":null,"id":7,"message":"the microphone went away","rescuable":false,"spokeUntil":null,"stage":"mic"})",
         0},
        {"a dropped press sends nothing", false, "auto",
         [](FeedSender& tx, Nanos) {
             tx.send(FeedMessage::chunk(chunk(1)));
             // The session answers an abandon with NoResult, which must produce neither an event
             // nor a clip.
             tx.send(FeedMessage::abandon());
         },
         std::nullopt, "", 0},
        {"a final text in the detected language", false, "auto", speech_then_finish, "wake-final",
         R"({"connectMs":41,"engine":"soniox","heldMs":1501,"id":7,"language":"de","spokeUntil":1700000123456,"text":"hey \"mivo\"","transcribeMs":230})",
         0},
        {"a final text in the requested language", false, "en", speech_then_finish, "wake-final",
         R"({"connectMs":41,"engine":"soniox","heldMs":1501,"id":7,"language":"en","spokeUntil":1700000123456,"text":"hey \"mivo\"","transcribeMs":230})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession session;
        if (c.fail_at_once) session.fail_at_once = refused;
        // The held time of 1501 differs on purpose from the 1500 that the feed would give: a final
        // event takes its figures from the transcript, a failure event from the feed. The language
        // "de" shows only when "auto" was asked for; a requested "en" wins over it.
        session.heard = Transcript{"hey \"mivo\"", "de", 230, 41, 1501, kReleasedAt, true};
        auto events = run(session, c.language, [&](FeedSender& tx) { c.feeding(tx, press_at); });
        EXPECT_FALSE(session.saw_early.load()) << "the wake session sends early text";
        // Taking a clip also removes it. All cases use id 7, so the 9600 bytes of the first case
        // would otherwise turn up in the second, which expects none.
        auto clip = take_wake_clip(7);
        if (!c.event) {
            // The streamed events[0] is evaluated only if the expectation fails, which means there
            // is at least one event to name.
            EXPECT_TRUE(events.empty()) << events[0].name;
        } else {
            ASSERT_EQ(events.size(), 1u) << names(events).size();
            EXPECT_EQ(events[0].name, *c.event);
            EXPECT_EQ(events[0].payload, c.payload);
        }
        ASSERT_EQ(clip.has_value(), c.clip_bytes > 0);
        if (clip) {
            std::vector<std::uint8_t> spoken;
            // Rebuilds the expected audio from its length: 9600 bytes are chunks 0, 1 and 2 in
            // order, so the chunk sent after the finish must be absent. The 10-byte clip is
            // chunk(1, 10).
            for (int i = 0; c.clip_bytes >= 3200 && i < int(c.clip_bytes / 3200); ++i) {
                auto part = chunk(i);
                spoken.insert(spoken.end(), part.begin(), part.end());
            }
            if (c.clip_bytes < 3200) spoken = chunk(1, c.clip_bytes);
            EXPECT_EQ(*clip, spoken);
        }
    }
}

// The store holds four clips and drops the oldest for a fifth, so 101 is gone and 102 to 105
// remain. The event for 101 still said it was rescuable; a caller must be ready to find no clip
// later.
TEST_F(WakeTaskTest, FiveRescuedFailuresInARowKeepTheLastFour) {
    ScriptedSession session;
    session.fail_at_once = StreamFailure{"IO error: Connection refused (os error 111)", "connect"};
    for (std::uint64_t id = 101; id <= 105; ++id) {
        auto events = run(session, "auto", [&](FeedSender& tx) {
            // The id seeds the bytes, so each clip can be told from its neighbours: 102 gives 102,
            // 107, 112, 117.
            tx.send(FeedMessage::chunk(chunk(int(id), 4)));
            tx.send(FeedMessage::finish(false, kReleasedAt, press_at + std::chrono::seconds(1)));
        }, id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].payload.find("\"rescuable\":true"), std::string::npos);
    }
    EXPECT_FALSE(take_wake_clip(101));
    for (std::uint64_t id = 102; id <= 105; ++id) {
        auto clip = take_wake_clip(id);
        ASSERT_TRUE(clip) << id;
        EXPECT_EQ(*clip, chunk(int(id), 4));
    }
}

// The loop gives up 20 s after it first runs (not after the press): the press's feed is closed, the
// session's feed ends without a finish, and nothing is rescued.
TEST_F(WakeTaskTest, NoFinishWithinTwentySecondsAbandonsTheLoop) {
    // The limit must hold in both states: with a session still reading the passed-on feed, and
    // with one that failed at once while the loop goes on collecting audio.
    for (bool failed_first : {false, true}) {
        SCOPED_TRACE(failed_first ? "the session had failed" : "the session was reading");
        ScriptedSession session;
        if (failed_first) session.fail_at_once = StreamFailure{"HTTP error: 401 Unauthorized", "connect"};
        auto [tx, rx] = make_channel<FeedMessage>();
        // The press lies 30 s back, so a limit counted from the press would already be over when
        // the loop starts.
        StreamJob job{8, wake_ticket("elevenlabs"), "auto", press_at - std::chrono::seconds(30), std::move(rx)};
        tx.send(FeedMessage::chunk(chunk(1)));
        std::thread task([&] { run_wake_word_task(*dictate, job, std::ref(session)); });
        // The loop waits on the clock for more audio: 19.99 s keep it, 20 s end it.
        ASSERT_TRUE(clock.await_waiters(2));
        clock.advance(std::chrono::milliseconds(19'990));
        // Real time, not clock time: it gives the other thread a chance to close the feed wrongly
        // at 19.99 s before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(tx.closed());
        // Fresh audio must not extend the limit; the loop still ends 10 ms later.
        tx.send(FeedMessage::chunk(chunk(2)));
        clock.advance(std::chrono::milliseconds(10));
        // The thread refers to job, session and this loop's other locals, so it has to end before
        // they do. Joining also makes sure that any event has been sent before host.take().
        task.join();
        EXPECT_TRUE(tx.closed()) << "the press's feed stays open";
        auto events = host.take();
        if (failed_first) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].payload,
                      R"({"engine":"elevenlabs","heldMs":null,"id":8,"message":"HTTP error: 401 Unauthorized","rescuable":false,"spokeUntil":null,"stage":"connect"})");
        } else {
            // The reading session sees its feed end without a finish and returns NoResult, so the
            // press passes silently.
            EXPECT_TRUE(events.empty());
        }
        // Two chunks were heard, but without a finish they are not kept.
        EXPECT_FALSE(take_wake_clip(8));
        clock.advance(std::chrono::seconds(1));
    }
}

// Calls the loop alone, without task, session or events, to check both of its products: the copy
// of the audio it returns and the messages it passes on.
TEST(WakeWordsLoop, PassesEveryMessageOnUntilTheFirstThatIsNotAudio) {
    VirtualClock clock;
    auto [in_tx, in_rx] = make_channel<FeedMessage>();
    auto [out_tx, out_rx] = make_channel<FeedMessage>();
    in_tx.send(FeedMessage::chunk(chunk(1, 6)));
    in_tx.send(FeedMessage::chunk(chunk(2, 4)));
    in_tx.send(FeedMessage::finish(true, kReleasedAt, std::chrono::seconds(5)));
    in_tx.send(FeedMessage::chunk(chunk(3, 4)));
    // The limit is a point on the clock, not a duration. The sender is moved in, so the output
    // feed can end when the loop is done with it; otherwise the recv loop below would wait for
    // more.
    auto r = run_wake_words(in_rx, std::move(out_tx), clock, clock.awake() + kWakeWordsLimit);
    auto a = chunk(1, 6), b = chunk(2, 4);
    a.insert(a.end(), b.begin(), b.end());
    // The copy is the 6 and 4 bytes joined in order. Chunk 3 came after the finish and is in
    // neither the copy nor the passed messages.
    EXPECT_EQ(r.audio, a);
    EXPECT_EQ(r.finish_instant, std::chrono::seconds(5));
    EXPECT_EQ(r.finish_time, kReleasedAt);
    // Closed although in_rx is still in scope here, so the loop closes the feed itself and doesn't
    // leave that to the receiver's destructor.
    EXPECT_TRUE(in_tx.closed());
    std::vector<FeedMessage::Kind> passed;
    while (auto m = out_rx.recv()) passed.push_back(m->kind);  // ends: the loop let go of its sender
    EXPECT_EQ(passed, (std::vector<FeedMessage::Kind>{FeedMessage::Kind::audio, FeedMessage::Kind::audio,
                                                      FeedMessage::Kind::finish}));
}

// A wake-marked press goes to the wake task when its ticket comes: no "dictate-*" event after the
// ticket, and the real session against the local peer.
TEST(WakePress, AMarkedPressAnswersWithWakeEventsThroughThePeer) {
    struct Case {
        const char* name;
        std::string engine;
        Json script;
        std::string event;
        // A fragment of the payload, because the times in it are measured on the real clock and
        // differ from run to run.
        std::string contains;
        bool clip;
    };
    // The ElevenLabs answer names no language, so the "en" in its event is the one requested with
    // the ticket. The refused connection is the one case that leaves a clip.
    const Case cases[] = {
        {"soniox answers", "soniox",
         Json{{"after", {{"2", Json::array({Json{{"tokens", Json::array({Json{{"text", "hey"}, {"is_final", false}}})}}})}}},
              {"on_finish", Json::array({Json{{"tokens", Json::array({Json{{"text", "hey mivo"}, {"is_final", true}, {"language", "en"}},
                                                                     Json{{"text", "<fin>"}, {"is_final", true}}})}}})}},
         "wake-final", R"(,"engine":"soniox","heldMs":)", false},
        {"elevenlabs answers", "elevenlabs",
         Json{{"on_finish", Json::array({Json{{"message_type", "committed_transcript"}, {"text", "hey mivo"}}})}},
         "wake-final", R"(,"language":"en","spokeUntil":)", false},
        {"the peer refuses the key", "soniox", Json{{"refuse", 401}}, "wake-failed",
         R"(,"message":"HTTP error: 401 Unauthorized","rescuable":true,"spokeUntil":)", true},
    };
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mivo-wake-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    // The peer is a separate process and knows nothing of a virtual clock, so host, microphone and
    // presses here run on the system clock.
    RecordingHost host{system_clock()};
    host.data = dir / "data";
    sim::Machine machine;
    machine.inputs.push_back(mic_device("mic-1", "Desk Mic"));
    machine.default_input = "mic-1";
    host.layer = sim::SimBackend::create(std::move(machine), system_clock());
    // Uses the real stream session, unlike the fixture above, so the connection, the refusal and
    // the parsing of answers are all exercised.
    auto dictate = std::make_shared<Dictate>(host, [](Dictate& d, StreamJob& job) { return run_stream_session(d, job); });
    const auto generation = dictate->arm(true);
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new peer and its own directory; the peer is stopped at the end of the
        // pass. The id raised here, 1 to 3, is the one given with the ticket and looked for in the
        // payload and the clip store.
        SttPeer peer(c.engine, c.script, dir / ("peer-" + std::to_string(++id)));
        ASSERT_GT(peer.port(), 0);
        const Nanos pressed = system_clock().awake();
        dictate->start_press("keys", 162, pressed, generation, true);
        // The ticket is handed over only once the press has been reported, which is also the point
        // from which the events are judged below.
        ASSERT_TRUE(host.wait_for("dictate-pressed"));
        dictate->connect_dictation(id, wake_ticket(c.engine, peer.url()), "en");
        // Holds the press in real time so that the microphone delivers audio. The refused case
        // needs at least 4 * 3200 = 12,800 bytes of it in the clip.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        dictate->finish_press({ReleaseCause::Kind::key, "keys", 162, 0}, system_clock().awake());
        ASSERT_TRUE(host.wait_for(c.event)) << peer.log_text();
        // Leaves time for a stray second event to arrive, which the comparison with exactly one
        // event would then catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto events = host.take();
        // After the press is reported: the wake event only, beside the press's own state and kept audio.
        std::vector<std::string> after;
        bool past_pressed = false;
        for (const auto& e : events) {
            // Tested before the flag is updated, so the "dictate-pressed" event itself isn't
            // collected, nor is anything that came before it.
            if (past_pressed && e.name != "dictate-state" && e.name != "dictate-kept") after.push_back(e.name);
            past_pressed = past_pressed || e.name == "dictate-pressed";
            EXPECT_EQ(e.payload.find(kWakeKey), std::string::npos) << e.name;
        }
        EXPECT_EQ(after, std::vector<std::string>{c.event});
        std::string payload;
        for (const auto& e : events)
            if (e.name == c.event) payload = e.payload;
        EXPECT_NE(payload.find(c.contains), std::string::npos) << payload;
        EXPECT_NE(payload.find(R"(,"id":)" + std::to_string(id) + ","), std::string::npos) << payload;
        auto clip = take_wake_clip(id);
        EXPECT_EQ(clip.has_value(), c.clip);
        if (clip) {
            // A lower bound only, since the amount recorded depends on real timing.
            EXPECT_GE(clip->size(), 3200u * 4);
        }
    }
    // Disarms and lets go of dictate before the directory is deleted, because the host's data path
    // lies inside it. The error code keeps a failed removal from throwing.
    dictate->arm(false);
    dictate.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
