#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dictation/engine/journal.hpp"
#include "core/runtime/time_format.hpp"
#include "tests/dictation/engine/dictate_fixture.hpp"

using namespace mivo;
using namespace mivo::dictation;
using namespace mivo::dictation::testing;
using Json = nlohmann::json;

namespace {

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when there is no file.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The error code keeps a missing folder from throwing; it lists as empty. Names are sorted because
// directory order is unspecified.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A stream that takes everything the press sends and answers with a fixed text.
struct FeedLog {
    // Guards the two fields below: the stream runner writes them while a test may be reading.
    std::mutex m;
    std::size_t audio_bytes = 0;
    std::vector<FeedMessage::Kind> kinds;
};

// The log is held by shared pointer, so it lives as long as the runner does, even past the test
// body. The runner answers once it meets the finish message; another mark that is not audio, such
// as the abandon sent on disarming, ends it with no result.
Dictate::StreamRunner answering(std::shared_ptr<FeedLog> log, std::string text) {
    return [log, text](Dictate&, StreamJob& job) -> StreamOutcome {
        while (auto m = job.feed.recv()) {
            std::lock_guard g(log->m);
            log->kinds.push_back(m->kind);
            if (m->kind == FeedMessage::Kind::audio) {
                log->audio_bytes += m->audio.size();
                continue;
            }
            if (m->kind != FeedMessage::Kind::finish) return NoResult{};
            // The fixed numbers come back in the "dictate-final" payload: 7 as transcribeMs, 11 as
            // connectMs, 1200 as heldMs. The release time and the silent flag are passed on from
            // the finish message.
            return Transcript{text, "de", 7, 11, 1200, m->released_at, m->silent};
        }
        // Reached when the feed ends without a finish or drop mark.
        return NoResult{};
    };
}

// How many lines /proc/self/<what> lists: the process's threads ("task") or its memory mappings ("maps").
std::size_t proc_count(const char* what) {
    // The kernel keeps one directory per thread here. A value other than "task" falls through to
    // the mappings, one per line.
    if (std::string_view(what) == "task") {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
        return n;
    }
    std::ifstream in("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The names of this process's threads, for a failure that counts one too many.
std::string thread_names() {
    std::string names = "threads:";
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this read; its name then stays empty and its
        // number is still printed.
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += " " + e.path().filename().string() + "=" + name;
    }
    return names;
}

// The key is a recognisable marker: the first test searches the journal and the event payloads for
// it to show that it does not leak.
records::Ticket ticket(std::string engine = "soniox") {
    records::Ticket t;
    t.engine = std::move(engine);
    t.key.value = "planted-key-5b1e";
    return t;
}

}  // namespace

TEST_F(DictateFixture, AHeldPressBecomesKeptAudioAFinalTextAndJournalLines) {
    auto log = std::make_shared<FeedLog>();
    install(one_mic(), answering(log, "hallo welt"));
    // This setting decides the language mode of the final: connect_dictation is handed "en" below,
    // yet the final reports "auto" and the detected "de".
    dictate->set_language("auto");
    start_ticking();
    // Taken before the press, so the "opening" event cannot carry an earlier time than this.
    const std::uint64_t wall_before = static_cast<std::uint64_t>(clock.wall_ms());
    const Nanos pressed = now();
    dictate->start_press("keys", 162, pressed, generation);
    auto first = host.events();
    // The three events are already there when start_press returns; no wait is needed. events()
    // copies and leaves them in the host, so take() has to clear them before the release is
    // checked.
    ASSERT_EQ(names(first), (std::vector<std::string>{"dictate-state", "dictate-state", "dictate-pressed"}));
    auto opening = Json::parse(first[0].payload);
    EXPECT_EQ(opening["state"], "opening");
    EXPECT_EQ(opening["id"], 1);
    EXPECT_GE(opening["at"].get<std::uint64_t>(), wall_before);
    EXPECT_EQ(first[1].payload.find("\"id\""), std::string::npos);  // "listening" names no press
    EXPECT_NE(first[1].payload.find("\"state\":\"listening\""), std::string::npos);
    auto pressed_payload = Json::parse(first[2].payload);
    // Comparing the raw text pins the order of the fields, which parsed JSON would hide. "ctrl" is
    // the name the host gives key code 162.
    EXPECT_EQ(first[2].payload.substr(0, 52), "{\"id\":1,\"source\":\"ctrl\",\"device\":\"Desk Mic\",\"deviceR");
    EXPECT_EQ(pressed_payload["deviceRate"], 48000);
    EXPECT_EQ(pressed_payload["wanted"], nullptr);
    EXPECT_EQ(pressed_payload["fellBack"], false);
    EXPECT_EQ(pressed_payload["recording"], false);
    EXPECT_TRUE(dictate->press_held());

    // About a second of speech.
    for (int i = 0; i < 2000 && host.levels.load() < 10; ++i) std::this_thread::sleep_for(1ms);
    // The loop above gives up after 2000 naps, so this tells a silent microphone from a slow one.
    // The ten level reports are the basis for the later floors of 1000 ms kept and 10 * 3200 =
    // 32000 bytes streamed.
    ASSERT_GE(host.levels.load(), 10);
    const Nanos released = now();
    // Clears the press events, so that the first event found after the release is the "writing"
    // state.
    host.take();
    dictate->finish_press(ReleaseCause{ReleaseCause::Kind::key, "keys", 162, 0}, released);
    EXPECT_FALSE(dictate->press_held());
    auto after = host.events();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after[0].payload.find("\"state\":\"writing\""), std::string::npos);
    // The release time, not the press time, goes into the history id, the audio file's name and
    // both journal lines, so the expected texts below are built from it.
    const std::uint64_t release_ms = dictate->last_release_ms();

    auto kept = host.wait_for("dictate-kept");
    ASSERT_TRUE(kept);
    // The id joins the release time in hex with the press number: a release at 255 ms of dictation
    // 4 gives "ff-d4", as the outcome test below spells out.
    const std::string hid = records::history_id(release_ms, 1);
    auto kept_payload = Json::parse(*kept);
    EXPECT_EQ(kept_payload["historyId"], hid);
    EXPECT_EQ(kept_payload["error"], nullptr);
    EXPECT_GE(kept_payload["ms"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(files_in(host.data / "dictations"), std::vector<std::string>{hid + ".ogg"});

    // The ticket comes only after the release and the kept audio. The feed has held the speech
    // until now, which the byte count below proves: the stream still receives the whole of it.
    dictate->connect_dictation(1, ticket(), "en");
    auto final_text = host.wait_for("dictate-final");
    ASSERT_TRUE(final_text);
    EXPECT_EQ(*final_text, "{\"id\":1,\"text\":\"hallo welt\",\"language\":\"de\",\"languageMode\":\"auto\","
                           "\"engine\":\"soniox\",\"transcribeMs\":7,\"historyId\":\"" + hid +
                               "\",\"historyError\":null,\"connectMs\":11,\"heldMs\":1200,\"releasedAt\":" +
                               std::to_string(release_ms) + ",\"silent\":false}");
    {
        std::lock_guard g(log->m);
        // The finish mark must come after the last audio, or the end of the speech would be cut
        // off.
        EXPECT_EQ(log->kinds.back(), FeedMessage::Kind::finish);
        EXPECT_EQ(log->audio_bytes % 2, 0u);
        EXPECT_GE(log->audio_bytes, 10u * 3200u);
    }
    auto journal = read_text(host.data / "dictations.jsonl");
    // One dictation writes two journal lines that share id and time: this one for the audio, the
    // next for the heard text.
    EXPECT_NE(journal.find("{\"id\":\"" + hid + "\",\"at\":\"" + format_utc_ms(release_ms) +
                           "\",\"audio\":\"dictations/" + hid + ".ogg\",\"ms\":"),
              std::string::npos);
    EXPECT_NE(journal.find("{\"id\":\"" + hid + "\",\"at\":\"" + format_utc_ms(release_ms) +
                           "\",\"heard\":\"hallo welt\",\"language\":\"de\"}\n"),
              std::string::npos);
    EXPECT_EQ(journal.find("planted-key"), std::string::npos);
    for (const auto& e : host.events()) EXPECT_EQ(e.payload.find("planted-key"), std::string::npos) << e.name;

    // A second connect for the same id does nothing.
    host.take();
    dictate->connect_dictation(1, ticket(), "en");
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(host.events().empty());
}

TEST_F(DictateFixture, ReleasesMatchTheirPressAndShortOnesAreDropped) {
    using K = ReleaseCause::Kind;
    // An empty events list means that the release does not belong to the press, which must then
    // stay held. The kept flag tells whether the audio outlives the release.
    struct Case {
        const char* name;
        std::string source;
        std::uint64_t code;
        ReleaseCause cause;
        Nanos held;
        std::vector<std::string> events;  // after the release, before any "dictate-kept"
        std::string dropped;              // the "dictate-dropped" payload, when one is sent
        bool kept;
    };
    // The limit for a short press lies between the first two rows: 499 ms is dropped, 500 ms
    // passes. A chord at 80 ms reports "chord", so that reason is tested before the length. The
    // last field of a timer cause is the press id: 1 ends the press, 9 does not.
    const Case cases[] = {
        {"short", "keys", 162, {K::key, "keys", 162, 0}, 499ms, {"dictate-dropped", "dictate-state"},
         "{\"id\":1,\"why\":\"short\",\"heldMs\":499}", false},
        {"exactly 500 ms", "keys", 162, {K::key, "keys", 162, 0}, 500ms, {"dictate-state"}, "", true},
        {"chord beats short", "keys", 162, {K::chord, {}, 0, 0}, 80ms, {"dictate-dropped", "dictate-state"},
         "{\"id\":1,\"why\":\"chord\",\"heldMs\":80}", false},
        {"lost keeps its audio", "mouse", 3, {K::lost, {}, 0, 0}, 2s, {"dictate-dropped", "dictate-state"},
         "{\"id\":1,\"why\":\"lost\",\"heldMs\":2000}", true},
        {"timer is never short", "mouse", 3, {K::timer, {}, 0, 1}, 100ms, {"dictate-state"}, "", true},
        {"other key", "keys", 162, {K::key, "keys", 163, 0}, 1s, {}, "", false},
        {"mouse release of a keys press", "keys", 162, {K::key, "mouse", 162, 0}, 1s, {}, "", false},
        {"chord of a mouse press", "mouse", 3, {K::chord, {}, 0, 0}, 1s, {}, "", false},
        {"timer of another press", "keys", 162, {K::timer, {}, 0, 9}, 1s, {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each row makes its press number 1 again, which the expected payloads
        // and the timer row rely on.
        install(one_mic());
        start_ticking();
        const Nanos t0 = now();
        dictate->start_press(c.source, c.code, t0, generation);
        ASSERT_TRUE(dictate->press_held());
        host.take();
        // The held time is computed from the two times handed in, so a 2 s press needs no 2 s of
        // waiting and 499 ms is exact.
        dictate->finish_press(c.cause, t0 + c.held);
        auto events = host.events();
        std::vector<std::string> got;
        // The audio is kept alongside, so its event may come at various moments and is left out of
        // the order check.
        for (const auto& e : events)
            if (e.name != "dictate-kept") got.push_back(e.name);
        EXPECT_EQ(got, c.events);
        if (!c.dropped.empty()) {
            EXPECT_EQ(events[0].payload, c.dropped);
        }
        EXPECT_EQ(dictate->press_held(), c.events.empty());
        if (c.kept) {
            EXPECT_TRUE(host.wait_for("dictate-kept"));
        }
        stop_ticking();
        // The press is still held after a release that was not its own. A "lost" cause carries no
        // key and ends it; the clock must run again for the audio to be finished.
        if (c.events.empty()) {
            start_ticking();
            dictate->finish_press(ReleaseCause{K::lost, {}, 0, 0}, now());
            ASSERT_TRUE(host.wait_for("dictate-kept"));
            stop_ticking();
        }
        dictate.reset();
        auto left = files_in(host.data / "dictations");
        // A dropped short press or chord must leave no audio file. The rows whose release did not
        // match are exempt: their file comes from the "lost" release just above.
        if (!c.kept && !c.events.empty()) {
            EXPECT_TRUE(left.empty());
        }
        // The data folder is shared by the rows, so leftovers would show up in the next one.
        for (const auto& f : left) std::filesystem::remove(host.data / "dictations" / f);
        host.take();
    }
}

TEST_F(DictateFixture, ANormalReleaseWithoutATicketFailsAfterFifteenSeconds) {
    install(one_mic(), answering(std::make_shared<FeedLog>(), "x"));
    start_ticking();
    const Nanos t0 = now();
    dictate->start_press("keys", 162, t0, generation);
    // Read before the release: the ticking clock moves on while finish_press runs, and the wait
    // counts from the moment the release is handled.
    const Nanos released = now();
    // The release is a plain one after 1 s, so nothing but the missing ticket can fail this
    // dictation.
    dictate->finish_press(ReleaseCause{ReleaseCause::Kind::key, "keys", 162, 0}, t0 + 1s);
    // The 30 s are real time and only a safety net: 15 s on the virtual clock are 1500 steps of 10
    // ms, taken as fast as the streams allow.
    auto failed = host.wait_for("dictate-failed", 30s);
    ASSERT_TRUE(failed);
    EXPECT_GE(now() - released, 15s);
    EXPECT_EQ(*failed,
              "{\"id\":1,\"stage\":\"key\",\"message\":\"no key 15 s after release\",\"engine\":null,\"cause\":\"no-key\"}");
    // The failed state follows the failure (the kept audio's events may come in between).
    EXPECT_TRUE(host.wait_until([](const std::vector<Event>& events) {
        // The search for the state starts at the failure, which proves the order. With no failure
        // yet the range is empty and the wait goes on.
        auto failure = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "dictate-failed"; });
        return std::any_of(failure, events.end(), [](const Event& e) {
            return e.name == "dictate-state" && e.payload.find("\"state\":\"failed\"") != std::string::npos;
        });
    }, 5s));
    EXPECT_EQ(dictate->pending_count(), 0u);
    // The missing key costs the text, not the recording: the audio is kept all the same.
    EXPECT_TRUE(host.wait_for("dictate-kept", 5s));
    dictate->connect_dictation(1, ticket(), "en");  // too late: nothing happens
    std::this_thread::sleep_for(20ms);
    for (const auto& e : host.events()) EXPECT_NE(e.name, "dictate-final");
}

TEST_F(DictateFixture, AMicrophoneThatCannotOpenFailsThePressWithItsText) {
    struct Case {
        const char* name;
        std::function<void(sim::Machine&)> edit;
        std::string message;
        // Rows that leave this out expect "microphone"; having no device at all is the one with a
        // cause of its own.
        std::string cause = "microphone";
    };
    const Case cases[] = {
        {"no microphone", [](sim::Machine& m) { m.inputs.clear(), m.default_input.reset(); }, "no microphone",
         "no-microphone"},
        {"rate 0", [](sim::Machine& m) { m.inputs[0].rate = 0; },
         "The requested stream configuration is not supported by the device."},
        {"no channels", [](sim::Machine& m) { m.inputs[0].channels = 0; },
         "The requested stream configuration is not supported by the device."},
        {"unsigned 16-bit", [](sim::Machine& m) { m.inputs[0].type = audio::SampleType::other, m.inputs[0].bits = 16; },
         "the microphone speaks U16, which dictation does not read"},
        {"stuck device", [](sim::Machine& m) { m.delays["open_capture"] = 6s; }, "the microphone did not open within 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = one_mic();
        c.edit(m);
        install(m);
        start_ticking();
        dictate->start_press("mouse", 3, now(), generation);
        // start_press returns only once the open has succeeded or failed, so the failure is
        // already here, between the "opening" and "failed" states.
        auto events = host.take();
        ASSERT_EQ(names(events), (std::vector<std::string>{"dictate-state", "dictate-failed", "dictate-state"}));
        EXPECT_EQ(events[1].payload, "{\"id\":1,\"stage\":\"mic\",\"message\":\"" + c.message +
                                         "\",\"engine\":null,\"cause\":\"" + c.cause + "\"}");
        EXPECT_NE(events[2].payload.find("\"state\":\"failed\""), std::string::npos);
        EXPECT_FALSE(dictate->press_held());
        // The press gave up after 5 s while the device takes 6 s, so the opener is still inside
        // it. Another 2 s of virtual time reach 7 s and let it end before the engine is destroyed;
        // the ticker must still run for that.
        if (m.delays.count("open_capture")) {
            // The stuck opener gets past the device later and ends by itself.
            const Nanos until = now() + 2s;
            while (now() < until) std::this_thread::sleep_for(1ms);
        }
        stop_ticking();
        dictate.reset();
        // A press that never got a microphone leaves no empty audio file behind.
        EXPECT_TRUE(files_in(host.data / "dictations").empty());
    }
}

TEST_F(DictateFixture, PressesThatMustNotBecomeDictations) {
    install(one_mic());
    start_ticking();
    dictate->set_update_installing(true);
    // The refused press is reported with a null id: it uses up no number, which is why the first
    // real press further down is still 1.
    dictate->start_press("keys", 162, now(), generation);
    auto events = host.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "dictate-dropped");
    EXPECT_EQ(events[0].payload, "{\"id\":null,\"why\":\"updating\",\"heldMs\":0}");
    EXPECT_EQ(dictate->presses_in_flight(), 0u);
    dictate->set_update_installing(false);

    // A trigger carries the generation of the arming it belongs to; one that does not match is
    // ignored without an event.
    dictate->start_press("keys", 162, now(), generation + 1);  // a stale arming
    EXPECT_TRUE(host.take().empty());

    dictate->set_dictation_conversation(5, true);
    // While a conversation is on, the trigger key is passed to it as an event of its own and no
    // dictation starts.
    dictate->start_press("keys", 162, now(), generation);
    events = host.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "hey-mivo-key");
    EXPECT_EQ(events[0].payload, "null");
    dictate->set_dictation_conversation(0, false);

    dictate->start_press("keys", 162, now(), generation);  // the first real press still gets id 1
    events = host.take();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].payload.find("\"id\":1"), std::string::npos);
    // Ignored silently: the held press goes on, and the release below ends that one.
    dictate->start_press("mouse", 3, now(), generation);  // a second trigger while one is held
    EXPECT_TRUE(host.take().empty());
    dictate->finish_press(ReleaseCause{ReleaseCause::Kind::lost, {}, 0, 0}, now());
    EXPECT_TRUE(host.wait_for("dictate-kept"));
}

TEST_F(DictateFixture, AbandonSettleAndConversationCommands) {
    install(one_mic());
    start_ticking();
    dictate->start_press("keys", 162, now(), generation);
    host.take();
    dictate->abandon_dictation(1);  // the held press: its feed closes, no state
    EXPECT_TRUE(host.take().empty());
    EXPECT_EQ(dictate->pending_count(), 0u);
    // The release still has to end the microphone press. With its feed closed there is nothing to
    // write, so the state goes straight to idle, but the audio is kept.
    dictate->finish_press(ReleaseCause{ReleaseCause::Kind::key, "keys", 162, 0}, now() + 1s);
    auto events = host.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].payload.find("\"state\":\"idle\""), std::string::npos);  // the feed was closed
    EXPECT_TRUE(host.wait_for("dictate-kept"));
    host.take();

    // An id that belongs to no dictation still brings one idle state, so a pill left waiting can
    // come to rest. An id just above 2^40, tried next, brings nothing.
    dictate->abandon_dictation(77);
    events = host.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload.find("\"state\":\"idle\""), std::string::npos);
    dictate->abandon_dictation((std::uint64_t{1} << 40) + 1);
    EXPECT_TRUE(host.take().empty());

    // Only the latest press may rest the pill; an older one would hide the state of a newer
    // dictation.
    dictate->rest_pill_after(0);  // not the latest press
    EXPECT_TRUE(host.take().empty());
    dictate->rest_pill_after(1);
    EXPECT_EQ(host.take().size(), 1u);

    struct Step {
        std::uint64_t call;
        bool on;
        std::uint64_t active;
    };
    // Calls may arrive out of order, so call numbers decide. Switching off 3 leaves 5 active; once
    // 5 is off, a late "on" for 5 or the older 4 is ignored, while 6 is newer and starts. Call 0
    // off clears the memory too, so 1 can start afterwards.
    const Step steps[] = {{5, true, 5}, {3, false, 5}, {5, false, 0}, {5, true, 0}, {4, true, 0},
                          {6, true, 6}, {0, false, 0}, {1, true, 1}};
    for (const auto& s : steps) {
        dictate->set_dictation_conversation(s.call, s.on);
        EXPECT_EQ(dictate->conversation_calls().first, s.active) << s.call << " " << s.on;
    }
    EXPECT_TRUE(host.take().empty());
}

TEST_F(DictateFixture, TheStreamsOutcomeClosesTheDictation) {
    install(one_mic());
    struct Case {
        const char* name;
        std::string requested;
        StreamOutcome outcome;
        std::vector<std::string> events;
        std::string first_payload_start;
    };
    // Only the exact word "auto" asks for detection; "Auto" is taken as a set language. With
    // "auto" and nothing detected, the language stays "auto". A set language wins over a detected
    // one.
    const Case cases[] = {
        {"auto and detected", "auto", Transcript{"hi", "de", 1, 2, 3, 255, false}, {"dictate-final"},
         "{\"id\":4,\"text\":\"hi\",\"language\":\"de\",\"languageMode\":\"auto\",\"engine\":\"elevenlabs\","
         "\"transcribeMs\":1,\"historyId\":\"ff-d4\",\"historyError\":null,\"connectMs\":2,\"heldMs\":3,"
         "\"releasedAt\":255,\"silent\":false}"},
        {"auto, nothing detected", "auto", Transcript{"hi", std::nullopt, 1, 2, 3, 0, true}, {"dictate-final"},
         "{\"id\":4,\"text\":\"hi\",\"language\":\"auto\",\"languageMode\":\"auto\""},
        {"set wins over detected", "en", Transcript{"hi", "de", 1, 2, 3, 0, false}, {"dictate-final"},
         "{\"id\":4,\"text\":\"hi\",\"language\":\"en\",\"languageMode\":\"set\""},
        {"Auto is a set language", "Auto", Transcript{"hi", "de", 1, 2, 3, 0, false}, {"dictate-final"},
         "{\"id\":4,\"text\":\"hi\",\"language\":\"Auto\",\"languageMode\":\"set\""},
        {"blank text", "en", Transcript{" \n ", std::nullopt, 1, 2, 3, 0, false}, {"dictate-final"},
         "{\"id\":4,\"text\":\" \\n \",\"language\":\"en\",\"languageMode\":\"set\",\"engine\":\"elevenlabs\","
         "\"transcribeMs\":1,\"historyId\":\"0-d4\",\"historyError\":null"},
        {"failure", "en", StreamFailure{"no commit 5 s after release", "finish", records::FailCause::Silent},
         {"dictate-failed", "dictate-state"},
         "{\"id\":4,\"stage\":\"finish\",\"message\":\"no commit 5 s after release\",\"engine\":\"elevenlabs\","
         "\"cause\":\"silent\"}"},
        {"no result", "en", NoResult{}, {"dictate-state"}, "{\"state\":\"idle\",\"at\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each row, so that the file's existence afterwards shows whether this row
        // wrote a line.
        std::filesystem::remove(host.data / "dictations.jsonl");
        // Called directly, without a press: the id, the engine and the outcome are all it needs.
        dictate->close_dictation(4, "elevenlabs", c.requested, c.outcome);
        auto events = host.take();
        EXPECT_EQ(names(events), c.events);
        ASSERT_FALSE(events.empty());
        // Compares only the start, since a state's payload goes on with a time that changes from
        // run to run.
        EXPECT_EQ(events[0].payload.substr(0, c.first_payload_start.size()), c.first_payload_start);
        // Only a transcript with more than white space reaches the journal. The blank row still
        // sends its final, with a history id and no error, but writes no line.
        const bool heard = std::holds_alternative<Transcript>(c.outcome) &&
                           !trim_white(std::get<Transcript>(c.outcome).text).empty();
        EXPECT_EQ(std::filesystem::exists(host.data / "dictations.jsonl"), heard);
    }
    // A journal that cannot be written travels in historyError, and the dictation is given up: the
    // pages are told first, once.
    host.data = host.data / "dictations.jsonl" / "x";
    std::filesystem::create_directories(host.data.parent_path().parent_path());
    { std::ofstream(host.data.parent_path()) << "file"; }
    // The data path now runs through a plain file named dictations.jsonl, so its folder cannot be
    // made and the write fails for any user, root included.
    dictate->close_dictation(4, "soniox", "en", Transcript{"hi", std::nullopt, 1, 2, 3, 0, false});
    auto events = host.take();
    ASSERT_EQ(names(events), (std::vector<std::string>{"dictation-unkept", "dictate-final"}));
    EXPECT_EQ(events[0].payload,
              "{\"historyId\":\"0-d4\",\"error\":\"history folder: Not a directory (os error 20)\",\"diskFull\":false}");
    EXPECT_NE(events[1].payload.find("\"historyError\":\"history folder: Not a directory (os error 20)\""),
              std::string::npos);
    EXPECT_TRUE(dictation_given_up("0-d4"));
    // Climbs back over "x" and the plain file to the temporary folder, so that TearDown removes
    // the real one.
    host.data = host.data.parent_path().parent_path();
}

// The final text goes out before its journal line is flushed: a disk that takes its time (another
// program writing and flushing) never holds the final back, and the line is flushed once it is out.
// A flush that then fails gives the dictation up: its line is blanked where it stands (the lines
// after it stay), and the pages are told ("dictation-unkept").
TEST_F(DictateFixture, TheFinalGoesOutBeforeItsJournalLineIsFlushed) {
    install(one_mic());
    std::mutex m;
    std::condition_variable cv;
    bool flushing = false, let_go = false;
    int answer = 0;
    // Stands in for a slow disk: it announces that the flush has begun, then holds it until the
    // test lets go. An answer of 0 goes on to the real flush; another value is returned as the
    // error.
    host.sync = [&](int fd) {
        std::unique_lock lk(m);
        flushing = true;
        cv.notify_all();
        cv.wait(lk, [&] { return let_go; });
        return answer ? answer : sync_file_to_disk(fd);
    };
    for (int code : {0, EIO}) {
        SCOPED_TRACE(code);
        {
            std::lock_guard g(m);
            flushing = let_go = false;
            answer = code;
        }
        std::filesystem::remove(host.data / "dictations.jsonl");
        // Runs on its own thread because close_dictation blocks inside the held flush; the test
        // must stay free to look at the final and to let go.
        std::thread closer([&] { dictate->close_dictation(4, "soniox", "en", Transcript{"hello there", std::nullopt, 1, 2, 3, 255, false}); });
        auto final = host.wait_for("dictate-final", 3s);
        {
            std::unique_lock lk(m);
            // The wait gives up the mutex, so the hook can take it and set the flag. These checks
            // are EXPECTs: an early return here would destroy a thread that was not joined, which
            // ends the process.
            cv.wait_for(lk, 3s, [&] { return flushing; });
            EXPECT_TRUE(flushing);
            EXPECT_TRUE(final.has_value()) << "the final waited for the flush";
            // While the flush still hangs, the line is in the file for every reader.
            EXPECT_NE(read_text(host.data / "dictations.jsonl").find("\"hello there\""), std::string::npos);
            let_go = true;
        }
        cv.notify_all();
        closer.join();
        ASSERT_TRUE(final.has_value());
        EXPECT_NE(final->find("\"historyId\":\"ff-d4\",\"historyError\":null"), std::string::npos) << *final;
        const std::string journal = read_text(host.data / "dictations.jsonl");
        auto events = host.take();
        if (code == 0) {
            EXPECT_NE(journal.find("\"hello there\""), std::string::npos);
            EXPECT_EQ(names(events), std::vector<std::string>{"dictate-final"});
        } else {
            EXPECT_EQ(journal.find("hello"), std::string::npos) << journal;
            // The blanks take the place of the old text byte for byte, so the offsets of later
            // lines do not move. A line of 20 bytes becomes 19 blanks and its line end, and the
            // first byte that is not blank is at 19.
            EXPECT_EQ(journal.find_first_not_of(' '), journal.size() - 1) << journal;  // blanks and the line end
            // The final is already out when the flush fails, so the notice can only follow it,
            // whereas a failed write is told before the final.
            EXPECT_EQ(names(events), (std::vector<std::string>{"dictate-final", "dictation-unkept"}));
        }
    }
    // The hook holds references to this test's locals, and the host outlives them.
    host.sync = nullptr;
}

// Disarming while a press is held ends it quietly: no "dictate-dropped" and no state, its stream
// (when its ticket came) receives the drop mark, its unfinished kept audio is removed, and a
// dictation that waits for its ticket is forgotten.
TEST_F(DictateFixture, DisarmingEndsAHeldPressWithoutAnEvent) {
    auto log = std::make_shared<FeedLog>();
    install(one_mic(), answering(log, "never"));
    start_ticking();
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "its stream runs" : "it waits for its ticket");
        // Each round ends disarmed, and its old generation no longer starts a press.
        generation = dictate->arm(true);
        // Both rounds share one engine, so the press numbers run on: 1, then 2.
        const std::uint64_t id = connected ? 2 : 1;
        dictate->start_press("keys", 162, now(), generation);
        ASSERT_TRUE(host.wait_for("dictate-pressed"));
        if (connected) dictate->connect_dictation(id, ticket(), "en");
        std::this_thread::sleep_for(50ms);
        host.take();

        dictate->arm(false);
        EXPECT_FALSE(dictate->press_held());
        EXPECT_EQ(dictate->pending_count(), 0u);
        if (!connected) {
            // Without the disarming this ticket would start a stream, and its outcome would show
            // up as an event within the wait.
            dictate->connect_dictation(id, ticket(), "en");  // forgotten: does nothing
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(host.take().empty()) << host.events().size();
        } else {
            // The stream ends on the drop mark; the disarming itself adds nothing.
            for (int i = 0; i < 500 && !host.wait_for("dictate-state", 10ms); ++i) {}
            std::this_thread::sleep_for(50ms);
            for (const auto& e : host.take()) {
                EXPECT_NE(e.name, "dictate-dropped");
                if (e.name == "dictate-state") {
                    // A state that names a press would tell the pages that this dictation did
                    // something; the closing state must be the plain one without an id.
                    EXPECT_EQ(e.payload.find("\"id\""), std::string::npos) << e.payload;
                }
            }
            std::lock_guard g(log->m);
            ASSERT_FALSE(log->kinds.empty());
            // The drop mark has to be the last message: the runner stops on it and returns no
            // result, so the text "never" cannot come out.
            EXPECT_EQ(log->kinds.back(), FeedMessage::Kind::abandon);
        }
        EXPECT_TRUE(files_in(host.data / "dictations").empty()) << "the held press left its audio behind";
    }
    stop_ticking();
}

// A tray program dictates for weeks: the threads of a finished dictation (its stream task and the
// keeping of its audio) end without leaving a thread or a stack mapping behind.
TEST_F(DictateFixture, TwoHundredDictationsLeaveNoThreadsOrStacksBehind) {
    auto log = std::make_shared<FeedLog>();
    install(one_mic(), answering(log, "hello"));
    start_ticking();  // the microphone's reads wait on the clock: a standing clock holds every release
    auto dictation = [&](std::uint64_t id) {
        const Nanos pressed = now();
        dictate->start_press("keys", 162, pressed, generation);
        // An ASSERT inside the lambda leaves only the lambda; the loops below go on with the next
        // id.
        ASSERT_TRUE(dictate->press_held()) << id;
        // The release is dated 600 ms after the press, just over the 500 ms minimum, without
        // waiting that long.
        dictate->finish_press(ReleaseCause{ReleaseCause::Kind::key, "keys", 162, 0}, pressed + 600ms);
        dictate->connect_dictation(id, ticket(), "en");
        // Text and audio finish in either order, so both must be there. take() then empties the
        // list, which keeps the counts at exactly one for the next dictation.
        ASSERT_TRUE(host.wait_until([](const std::vector<Event>& events) {
            const auto n = names(events);
            return std::count(n.begin(), n.end(), "dictate-final") == 1 && std::count(n.begin(), n.end(), "dictate-kept") == 1;
        })) << "dictation " << id << " did not end: " << ::testing::PrintToString(names(host.events()));
        host.take();
    };
    // The threads of the dictations so far have ended once the count is back where it started; a
    // failure names the threads that are left.
    const std::size_t threads = proc_count("task");
    auto settled = [&] {
        // A thread may outlive its last event by a moment, so the count gets up to 500 * 10 ms = 5
        // s to fall back.
        for (int i = 0; i < 500 && proc_count("task") > threads; ++i) std::this_thread::sleep_for(10ms);
        return proc_count("task");
    };
    for (std::uint64_t id = 1; id <= 10; ++id) dictation(id);  // warm: the allocator's arenas
    EXPECT_EQ(settled(), threads) << thread_names();
    // Counted after the ten warm-up rounds, so that one-time growth is not taken for a leak.
    const std::size_t maps = proc_count("maps");
    // With 200 rounds, a single mapping left per dictation would add 200 lines, well over the 40
    // allowed for noise.
    for (std::uint64_t id = 11; id <= 210; ++id) dictation(id);
    EXPECT_EQ(settled(), threads) << thread_names();
    // Two threads a dictation kept their stacks before (a mapping and its guard each): 800 lines.
    EXPECT_LE(proc_count("maps"), maps + 40);
}
