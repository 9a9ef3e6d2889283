// The dictation engine as the program composes it: the press and release play the start, stop and
// tick cues on the desk's cue player, name their trigger key as the settings do and report an open
// recording, whichever command or listener reaches the engine first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/dictation_engine_parts.hpp"
#include "app/windows/cue_sounds.hpp"
#include "app/windows/windows_desktop.hpp"
#include "dictation/delivery/commands.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "tests/support/desk_mic.hpp"
#include "windows_fixture.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
namespace sim = audio::sim;

enum Sound { start, stop, tick };

std::vector<Sound> sounds(const std::vector<std::span<const std::uint8_t>>& played) {
    std::vector<Sound> out;
    for (const auto& p : played) {
        if (p.data() == windows::start_cue_wav().data()) out.push_back(start);
        else if (p.data() == windows::end_cue_wav().data()) out.push_back(stop);
        else if (p.data() == windows::tick_wav().data()) out.push_back(tick);
        else ADD_FAILURE() << "a sound that is no cue";
    }
    return out;
}

// A machine whose one microphone plays a tone, in real time.
std::shared_ptr<audio::Backend> desk_mic() {
    sim::Machine m = test_support::desk_mic_machine();
    m.inputs.front().signal = sim::Signal::tone(440.0, -20.0);
    return sim::SimBackend::create(std::move(m), system_clock());
}

// The program's engine parts on the desk and the quit path of `t`, on that machine.
dictation::EngineParts engine_parts_on(testing::DeskApp& t, std::shared_ptr<audio::Backend> layer,
                                       const std::shared_ptr<AppEvents>& events) {
    return dictation_engine_parts(t.desk_state, t.quit_path, std::move(layer), events);
}

TEST(DictationCues, PressAndReleasePlayTheirCuesOnTheDesksPlayer) {
    testing::DeskApp t;
    const char* old_home = std::getenv("XDG_DATA_HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("XDG_DATA_HOME", (t.dir / "share").c_str(), 1);
    const auto layer = desk_mic();
    {
        auto events = std::make_shared<AppEvents>();
        auto engine = std::make_shared<dictation::EngineSlot>(engine_parts_on(t, layer, events));
        testing::EngineBound bound(events, engine, *t.app);
        auto& dictate = *engine->get().dictate;
        const auto generation = dictate.arm(true);
        struct Row {
            const char* what;
            bool tick;
            const char* source;
            Nanos held;
            std::vector<Sound> cues;
        } rows[] = {
            // The stop cue plays at every release, a short one too (it comes before the press is judged).
            {"a held keys press", false, "keys", 600ms, {start, stop}},
            {"a short keys press", false, "keys", 100ms, {start, stop}},
            {"a keys press with the tick on", true, "keys", 600ms, {tick, start, stop}},
            {"mouse presses never tick", true, "mouse", 600ms, {start, stop}},
        };
        std::size_t seen = 0;
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            dictate.set_tick(r.tick);
            const std::uint64_t code = std::string(r.source) == "mouse" ? 1 : 162;
            const Nanos at = system_clock().awake();
            dictate.start_press(r.source, code, at, generation);
            ASSERT_TRUE(dictate.press_held());
            auto played = sounds(t.cues->played());
            ASSERT_EQ(played.size(), seen + r.cues.size() - 1);  // all but the stop cue so far
            dictate.finish_press({dictation::ReleaseCause::Kind::key, r.source, code, 0}, at + r.held);
            EXPECT_FALSE(dictate.press_held());
            played = sounds(t.cues->played());
            ASSERT_EQ(played.size(), seen + r.cues.size());
            EXPECT_EQ(std::vector<Sound>(played.begin() + static_cast<std::ptrdiff_t>(seen), played.end()), r.cues);
            seen = played.size();
        }
        // A release that matches no held press plays nothing.
        dictate.finish_press({dictation::ReleaseCause::Kind::key, "keys", 162, 0}, system_clock().awake());
        EXPECT_EQ(t.cues->played().size(), seen);
        dictate.arm(false);
    }
    t.app.reset();
    if (old_home) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

// The main page sends dictation_set_owner before it arms; the pill's language may come before both.
// Whichever reaches the engine first, the engine is the one built with the program's parts.
TEST(DictationCues, TheEngineHasTheProgramsPartsWhicheverCommandReachesItFirst) {
    struct Row {
        const char* first;
        nlohmann::json args;
        bool recording;
    } rows[] = {
        {"dictation_set_owner", {{"user", "u1"}}, false},
        {"dictation_set_owner", {{"user", "u1"}}, true},
        {"dictate_tick", {{"on", false}}, true},
        {"mivo://pill-language", {{"code", "de"}}, false},
    };
    const auto layer = desk_mic();
    const char* old_home = std::getenv("XDG_DATA_HOME");
    const std::string saved = old_home ? old_home : "";
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.first) + (r.recording ? " while recording" : ""));
        auto events = std::make_shared<AppEvents>();
        auto engine = std::make_shared<dictation::EngineSlot>();
        testing::DeskApp t([engine](shell::CommandRegistry& reg) {
            ASSERT_TRUE(dictation::register_dictation_engine_commands(reg, engine).has_value());
            dictation::DeliveryEnv env;
            env.set_owner = [engine](std::optional<std::string> owner) { engine->get().dictate->set_owner(std::move(owner)); };
            ASSERT_TRUE(dictation::register_delivery_commands(reg, env).has_value());
        });
        ::setenv("XDG_DATA_HOME", (t.dir / "share").c_str(), 1);
        engine->lend(engine_parts_on(t, layer, events));
        testing::EngineBound bound(events, engine, *t.app);
        windows::WindowsDesktop desktop(nullptr, engine);
        desktop.listen_pill_settings(*t.app);
        t.capture->recording = r.recording;
        if (std::string_view(r.first).starts_with("mivo://")) {
            ASSERT_TRUE(t.app->emit(r.first, r.args));
            t.app->run_pending();
        } else {
            auto a = t.call("main", r.first, r.args);
            EXPECT_TRUE(a.value.is_null()) << a.failure;
        }
        auto& dictate = *engine->get().dictate;
        const auto generation = dictate.arm(true);
        const Nanos at = system_clock().awake();
        dictate.start_press("keys", 195, at, generation);  // Ctrl + Win
        ASSERT_TRUE(dictate.press_held());
        dictate.finish_press({dictation::ReleaseCause::Kind::key, "keys", 195, 0}, at + 100ms);
        t.app->run_pending();
        const auto pressed = t.event_texts("main", "dictate-pressed");
        ASSERT_EQ(pressed.size(), 1u);
        const auto payload = nlohmann::json::parse(pressed[0]);
        EXPECT_EQ(payload["source"], "ctrl-win");
        EXPECT_EQ(payload["recording"], r.recording);
        EXPECT_EQ(sounds(t.cues->played()), (std::vector<Sound>{start, stop}));
        dictate.arm(false);
    }
    if (old_home) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace mivo::app
