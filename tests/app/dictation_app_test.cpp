// One dictation through the application: a simulated microphone playing spoken words, the local
// speech-to-text peer, the press and release at the engine's talk-event entry, the ticket and the
// settling through the dispatcher as a page sends them, the events as the page receives them, the
// kept Ogg/Opus audio and the journal lines on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/dictation_activity.hpp"
#include "app/dictation_engine_parts.hpp"
#include "app/dictation_journal_commands.hpp"
#include "dictation/engine/commands.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "core/runtime/time_format.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/desk_mic.hpp"
#include "tests/dictation/engine/stt_peer.hpp"

namespace mivo::app {
namespace {

namespace fs = std::filesystem;
namespace sim = audio::sim;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line; gives its standard output, or nothing when it failed.
std::optional<std::string> run_capture(const std::string& command) {
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return ::pclose(f) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

using test_support::desk_mic_machine;

TEST(DictationApp, SpokenWordsBecomeAFinalTextKeptAudioAndJournalLines) {
    const fs::path dir = testing::fresh_temp_dir("mivo-dictation-app");
    const fs::path wav = dir / "speech.wav";
    if (!run_capture("espeak-ng -v en-us -w '" + wav.string() + "' 'hello world, this is a dictation' 2>/dev/null"))
        GTEST_SKIP() << "espeak-ng is not installed";
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "share").string());
    const fs::path data = dir / "share" / "app.mivo.desktop";

    sim::Machine m;
    sim::Device mic;
    mic.id = "mic-1";
    mic.name = "Speech Mic";
    mic.rate = 22050;  // the file's own rate: the microphone path brings it to 16 kHz
    mic.channels = 1;
    auto signal = sim::read_wav_signal(wav);
    ASSERT_TRUE(signal.has_value()) << signal.error();
    mic.signal = *signal;
    m.inputs.push_back(mic);
    m.default_input = "mic-1";
    const auto layer = sim::SimBackend::create(std::move(m), system_clock());

    const std::string key = "planted-key-0c7d";
    dictation::testing::SttPeer peer(
        "soniox",
        {{"on_finish",
          {{{"tokens",
             {{{"text", "hello world"}, {"is_final", true}, {"language", "en"}}, {{"text", "<fin>"}, {"is_final", true}}}}}}}},
        dir / "peer");
    ASSERT_GT(peer.port(), 0) << "the local peer did not start";

    {
        auto events = std::make_shared<AppEvents>();
        auto engine = std::make_shared<dictation::EngineSlot>(testing::engine_parts_to(events, layer));
        testing::SimApp s([engine, events](shell::CommandRegistry& reg) {
            ASSERT_TRUE(dictation::register_dictation_engine_commands(reg, engine).has_value());
            JournalWrapperParts journal;
            journal.sink = journal_file_sink();
            journal.emit = [events](std::string_view event, json::Value payload) { events->emit(event, std::move(payload)); };
            ASSERT_TRUE(register_journal_wrappers(reg, std::move(journal)).has_value());
        });
        testing::EngineBound bound(events, engine, *s.app);
        auto& dictate = *engine->get().dictate;
        const auto generation = dictate.arm(true);

        dictate.start_press("keys", 162, system_clock().awake(), generation);
        auto wait_event = [&](const std::string& name) -> std::optional<std::string> {
            for (int i = 0; i < 1000; ++i) {
                s.app->run_pending();
                auto texts = s.event_texts("main", name);
                if (!texts.empty()) return texts.back();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::nullopt;
        };
        ASSERT_TRUE(wait_event("dictate-pressed"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        dictate.finish_press({dictation::ReleaseCause::Kind::key, "keys", 162, 0}, system_clock().awake());

        auto a = s.call("main", "dictate_connect",
                        {{"id", 1},
                         {"ticket", {{"engine", "soniox"}, {"key", key}, {"url", peer.url()}}},
                         {"fallback", "en"}});
        EXPECT_TRUE(a.value.is_null()) << a.failure;
        auto final_text = wait_event("dictate-final");
        ASSERT_TRUE(final_text) << peer.log_text();
        auto kept_text = wait_event("dictate-kept");
        ASSERT_TRUE(kept_text);

        // The page receives the records' own bytes: members in their declared order.
        auto final_value = nlohmann::json::parse(*final_text);
        const std::string hid = final_value["historyId"].get<std::string>();
        EXPECT_TRUE(final_text->starts_with(R"({"id":1,"text":"hello world","language":"en","languageMode":)"))
            << *final_text;
        EXPECT_NE(final_text->find(R"(,"engine":"soniox","transcribeMs":)"), std::string::npos);
        EXPECT_TRUE(kept_text->starts_with(R"({"id":1,"historyId":")" + hid + R"(","ms":)")) << *kept_text;
        const auto kept = nlohmann::json::parse(*kept_text);
        EXPECT_GE(kept["ms"].get<std::uint64_t>(), 1400u);
        EXPECT_EQ(kept["error"], nullptr);
        const auto pressed = s.event_texts("main", "dictate-pressed");
        ASSERT_EQ(pressed.size(), 1u);
        EXPECT_TRUE(pressed[0].starts_with(R"({"id":1,"source":"162","device":"Speech Mic",)")) << pressed[0];

        // The peer heard the press's audio: 100 ms frames of 16 kHz 16-bit mono, speech in them.
        int frames = 0;
        for (const auto& e : peer.log())
            if (e.value("binary", 0) == 3200) ++frames;
        EXPECT_GE(frames, 14);

        // The page settles the dictation and marks it sent.
        a = s.call("main", "dictation_settled",
                   {{"id", hid}, {"user", "ana"}, {"measured", {{"waitMs", 12}, {"outcome", "pasted"}}}});
        EXPECT_TRUE(a.value.is_null()) << a.failure;
        a = s.call("main", "dictation_mark", {{"id", hid}, {"kind", "uploaded"}});
        EXPECT_TRUE(a.value.is_null()) << a.failure;

        // The kept audio decodes to about as long as the press held the words.
        const fs::path ogg = data / "dictations" / (hid + ".ogg");
        auto pcm = run_capture("ffmpeg -v error -i '" + ogg.string() + "' -f s16le -ac 1 -ar 16000 - 2>/dev/null");
        ASSERT_TRUE(pcm) << "ffmpeg could not decode " << ogg;
        const double seconds = double(pcm->size()) / 32000.0;
        EXPECT_GT(seconds, 1.3);
        EXPECT_LT(seconds, 3.0);
        double energy = 0;
        for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) {
            const auto v = static_cast<std::int16_t>(std::uint8_t((*pcm)[i]) | (std::uint8_t((*pcm)[i + 1]) << 8));
            energy += double(v) * double(v);
        }
        EXPECT_GT(energy / double(pcm->size() / 2), 1e5) << "the kept audio is silent";

        // The journal after the dictation: kept, heard, then the page's owner, measured and mark lines.
        std::vector<nlohmann::json> lines;
        std::istringstream journal(read_all(data / "dictations.jsonl"));
        for (std::string line; std::getline(journal, line);) lines.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(lines.size(), 5u);
        for (const auto& l : lines) EXPECT_EQ(l["id"], hid);
        if (lines[1].contains("audio")) std::swap(lines[0], lines[1]);  // kept and heard may come in either order
        EXPECT_EQ(lines[0]["audio"], "dictations/" + hid + ".ogg");
        EXPECT_EQ(lines[0]["ms"], kept["ms"]);
        EXPECT_EQ(lines[1]["heard"], "hello world");
        EXPECT_EQ(lines[1]["language"], "en");
        EXPECT_EQ(lines[0]["at"], lines[1]["at"]);  // both the release time
        EXPECT_EQ(lines[2]["kind"], "owner");
        EXPECT_EQ(lines[2]["user"], "ana");
        EXPECT_EQ(lines[3]["kind"], "measured");
        EXPECT_EQ(lines[3]["waitMs"], 12);
        EXPECT_EQ(lines[4]["kind"], "uploaded");

        // The key stays in the handshake: nowhere in the page's events or the journal.
        for (const auto& e : s.sim->events("main")) EXPECT_EQ(e.payload_text.find(key), std::string::npos) << e.event;
        EXPECT_EQ(read_all(data / "dictations.jsonl").find(key), std::string::npos);
        dictate.arm(false);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The microphone list waits on the audio system, which can hang for seconds: it runs on the blocking
// pool, so however many lists are held, the command workers stay free for the others.
TEST(DictationApp, HeldMicrophoneListsLeaveTheCommandWorkersFree) {
    VirtualClock audio_clock;
    sim::Machine m = desk_mic_machine();
    auto backend = sim::SimBackend::create(std::move(m), audio_clock);
    backend->set_delay("endpoints", std::chrono::seconds(3));
    {
        auto events = std::make_shared<AppEvents>();
        auto engine = std::make_shared<dictation::EngineSlot>(testing::engine_parts_to(events, backend));
        testing::SimApp s([engine](shell::CommandRegistry& reg) {
            ASSERT_TRUE(dictation::register_dictation_engine_commands(reg, engine).has_value());
            ASSERT_TRUE(reg.add("permissions_read", [](shell::App&, const shell::Args&, const shell::Responder& r) {
                               r.ok(true);
                           }).has_value());
        });
        testing::EngineBound bound(events, engine, *s.app);
        // More held lists than the fixture's command workers (2).
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 5; ++i) ids.push_back(s.sim->call("main", "dictate_mics", nlohmann::json::object()));
        s.app->run_pending();
        EXPECT_TRUE(audio_clock.await_waiters(5)) << "a microphone list waited for a free command worker";
        auto quick = s.call("main", "permissions_read");
        EXPECT_EQ(quick.value, true);
        audio_clock.advance(std::chrono::seconds(3));
        for (auto id : ids) {
            auto a = s.sim->wait_answer(id, std::chrono::seconds(10));
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->value, nlohmann::json::parse(R"({"default":"Desk Mic","devices":["Desk Mic"]})")) << a->failure;
        }
    }
}

// The quit path and the program's own engine hold each other back: no idle install while a press is
// held or within 30 s of the last dictation, and no press goes ahead once an idle install is pending.
TEST(DictationApp, AnIdleInstallWaitsForTheEngineAndThenDropsItsPresses) {
    sim::Machine m = desk_mic_machine();
    const auto layer = sim::SimBackend::create(std::move(m), system_clock());
    {
        // The program's parts, on the quit path the application manages.
        testing::SimApp s;
        auto events = std::make_shared<AppEvents>();
        auto engine = std::make_shared<dictation::EngineSlot>(dictation_engine_parts({}, s.quit_path, layer, events));
        testing::EngineBound bound(events, engine, *s.app);
        s.quit().set_dictation(std::make_shared<EngineActivity>(engine));
        // The engine stamps its dictations with the wall clock; the quit path's clock starts there.
        s.clock.set_wall_ms(system_clock().wall_ms());
        auto& dictate = *engine->get().dictate;
        const auto generation = dictate.arm(true);
        auto idle = [&] { return s.call("main", "request_idle_install", {{"version", "0.3.1"}}).value; };
        s.call("main", "set_update_armed", {{"armed", true}});
        ASSERT_TRUE(s.window("main").hide().has_value());
        auto wait_event = [&](const std::string& name) {
            for (int i = 0; i < 1000; ++i) {
                s.app->run_pending();
                if (!s.events("main", name).empty()) return s.events("main", name).back();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return nlohmann::json();
        };

        dictate.start_press("keys", 162, system_clock().awake(), generation);
        ASSERT_FALSE(wait_event("dictate-pressed").is_null());
        EXPECT_EQ(idle(), false) << "an idle install went ahead while a key was held";
        EXPECT_FALSE(s.quit().flags.idle_install_pending);
        // A short press is dropped, but it was a dictation all the same: the clock starts from it.
        dictate.finish_press({dictation::ReleaseCause::Kind::key, "keys", 162, 0}, system_clock().awake());
        EXPECT_EQ(wait_event("dictate-dropped").value("why", ""), "short");
        EXPECT_EQ(idle(), false) << "an idle install went ahead right after a dictation";
        s.clock.advance(std::chrono::seconds(31));
        EXPECT_EQ(idle(), true);

        dictate.start_press("keys", 162, system_clock().awake(), generation);
        const auto dropped = s.events("main", "dictate-dropped");
        ASSERT_EQ(dropped.size(), 2u);
        EXPECT_EQ(dropped.back().value("why", ""), "updating");
        EXPECT_FALSE(dictate.press_held());
    }
}

}  // namespace
}  // namespace mivo::app
