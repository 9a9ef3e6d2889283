// The talk-event path on a simulated machine and the virtual clock: the sink's double taps, the
// loop's handling of each kind, and arming, which starts the loop and the key threads together.
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "dictation/triggers/talk.hpp"
#include "dictation/triggers/wake.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "tests/dictation/engine/dictate_fixture.hpp"

namespace mivo::dictation::triggers {
namespace {

using namespace std::chrono_literals;
using testing::DictateFixture;
using testing::names;
using K = TalkKind;

// Each test drives the talk path by hand or through the simulated keyboard, and reads what came of
// it from the host's events. The members build on one another in the order they are declared: sim
// runs on the base fixture's clock, hooks is made from sim, settings and clock, and arming from
// hooks. Keep that order.
class Talk : public DictateFixture {
protected:
    void SetUp() override {
        DictateFixture::SetUp();
        install(one_mic());
    }
    void TearDown() override {
        // Arming was made from *dictate and hooks and may have key threads running, so it goes
        // before the base fixture takes its own parts down.
        arming.reset();
        DictateFixture::TearDown();
    }
    // The parts share the fixture's settings rather than a copy: a choice handled through them
    // clears settings.choosing, which the first test reads back.
    TalkParts parts() { return TalkParts{*dictate, settings, sim}; }
    void make_arming() { arming = std::make_unique<Arming>(*dictate, hooks); }

    input::SimInput sim{clock};
    TriggerSettings settings;
    KeyHooks hooks{sim, settings, clock};
    std::unique_ptr<Arming> arming;
};

// Each case goes straight into on_talk_event, with no hook or sink before it, and has to come out
// as exactly one UI event.
TEST_F(Talk, EventsWithoutAPressBecomeTheirUiEvents) {
    struct Case {
        TalkEvent event;
        std::string name;
        std::string payload;
    };
    TalkEvent offered = TalkEvent::of(K::MouseOffered);
    offered.button = 4;
    TalkEvent letter = TalkEvent::of(K::ChoiceRefused);
    letter.mask = 0x011;
    TalkEvent quote = TalkEvent::of(K::ChoiceRefused);
    // The flag picks the reason for a refused choice: 0 gives "letter", 1 gives "quote". The 0x200
    // bit in the mask adds nothing to the name, so 0x201 is told as "ctrl".
    quote.flag = 1;
    quote.mask = 0x201;
    // Offered keys are judged when they are handled. Ctrl by itself is no valid trigger, so this
    // offer comes out as a refusal with the reason "alone".
    TalkEvent choice = TalkEvent::of(K::KeysOffered);
    choice.mask = 0x001;
    // The flag tells what was in front: 0 is ordinary, 1 elevated, 2 unknown. A value outside
    // these, such as the 7 below, is told as elevated.
    auto unheard = [](std::uint8_t kind) {
        TalkEvent e = TalkEvent::of(K::Unheard);
        e.flag = kind;
        return e;
    };
    const std::vector<Case> cases = {
        {TalkEvent::of(K::NextStyle), "dictate-next-style", "null"},
        {offered, "dictate-trigger-chosen", R"("4")"},
        {letter, "dictate-trigger-refused", R"({"why":"letter","keys":"ctrl-shift"})"},
        {quote, "dictate-trigger-refused", R"({"why":"quote","keys":"ctrl"})"},
        {choice, "dictate-trigger-refused", R"({"why":"alone","keys":"ctrl"})"},
        {TalkEvent::of(K::HeldRelease), "hey-mivo-release", "null"},
        {unheard(0), "dictate-unheard", R"({"front":"ordinary"})"},
        {unheard(1), "dictate-unheard", R"({"front":"elevated"})"},
        {unheard(2), "dictate-unheard", R"({"front":"unknown"})"},
        {unheard(7), "dictate-unheard", R"({"front":"elevated"})"},
        {TalkEvent::keys(K::ReleaseUnheard, 195), "dictate-release-unheard", R"({"key":"ctrl-win"})"},
        {TalkEvent::mouse(K::ReleaseUnheard, 3), "dictate-release-unheard", R"({"key":"mouse"})"},
    };
    for (const auto& c : cases) {
        // Set again for each case, since an accepted choice, such as the offered button, switches
        // it off.
        settings.choosing = true;
        host.take();
        on_talk_event(parts(), c.event, now(), generation);
        auto events = host.take();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, c.name);
        EXPECT_EQ(events[0].payload, c.payload) << c.name;
    }
    on_talk_event(parts(), offered, now(), generation);
    EXPECT_FALSE(settings.choosing.load());
    host.take();
    // The menu mask goes out for a key press, a mask request and a second press, not for mouse presses.
    const int masks = sim.menu_masks();
    on_talk_event(parts(), TalkEvent::of(K::MaskKeys), now(), generation);
    on_talk_event(parts(), TalkEvent::of(K::SecondPress), now(), generation);
    on_talk_event(parts(), TalkEvent::of(K::OtherKey), now(), generation);
    // One mask for MaskKeys and one for SecondPress; OtherKey sends none.
    EXPECT_EQ(sim.menu_masks(), masks + 2);
    EXPECT_TRUE(host.take().empty());  // no conversation call: the second press sends nothing
}

TEST_F(Talk, DoubleTapsAreQuietJustAfterAConversationKey) {
    dictate->set_language("de");
    on_talk_event(parts(), TalkEvent::of(K::DoubleTap), now(), generation);
    auto events = host.take();
    ASSERT_EQ(names(events), std::vector<std::string>{"dictate-double-tap"});
    EXPECT_EQ(events[0].payload, R"({"at":)" + std::to_string(clock.wall_ms()) + R"(,"language":"de","talk":"hands_free"})");

    // From here a second press has a conversation to go to and sends hey-mivo-key; in the test
    // above, without this call, it sent nothing.
    dictate->set_dictation_conversation(5, true);
    const Nanos key = now();
    on_talk_event(parts(), TalkEvent::of(K::SecondPress), key, generation);
    EXPECT_EQ(names(host.take()), std::vector<std::string>{"hey-mivo-key"});
    // The conversation key at `key` keeps double taps quiet for 900 ms, the end included: at 900
    // ms nothing is sent, at 901 ms the event goes out.
    on_talk_event(parts(), TalkEvent::of(K::SecondPressHeld), key + 900ms, generation);
    EXPECT_TRUE(host.take().empty());
    on_talk_event(parts(), TalkEvent::of(K::SecondPressHeld), key + 901ms, generation);
    events = host.take();
    ASSERT_EQ(events.size(), 1u);
    // A held second press asks for push_to_talk, where the quick double tap above asked for
    // hands_free.
    EXPECT_NE(events[0].payload.find(R"("talk":"push_to_talk")"), std::string::npos);
    // Not armed, a stale arming or an update install: nothing.
    on_double_tap(parts(), key + 2s, generation + 1, records::DoubleTapTalk::HandsFree);
    // These calls are made 2 s after the conversation key, well past its 900 ms, so the silence
    // comes from the condition under test. The flag is put back before the next one, so that each
    // is tried alone.
    dictate->set_update_installing(true);
    on_double_tap(parts(), key + 2s, generation, records::DoubleTapTalk::HandsFree);
    dictate->set_update_installing(false);
    dictate->set_armed(false);
    on_double_tap(parts(), key + 2s, generation, records::DoubleTapTalk::HandsFree);
    EXPECT_TRUE(host.take().empty());
}

TEST_F(Talk, TheSinkSendsDoubleTapsAndHeldSecondPresses) {
    auto [tx, rx] = make_channel<TalkMessage>();
    auto sink = make_talk_sink(tx, clock, [this](Nanos at, std::function<void()> fn) { dictate->run_at(at, std::move(fn)); });
    // The sink has its own hold on the channel and goes on sending after the test lets go of this
    // one.
    tx.reset();
    // Takes whatever is queued without waiting, as pairs of kind and time, so a test can compare
    // order and time stamps together.
    auto drain = [&rx] {
        std::vector<std::pair<K, Nanos>> out;
        while (auto m = rx.try_recv()) out.emplace_back(m->event.kind, m->at);
        return out;
    };
    const Nanos t0 = now();
    (*sink)(TalkEvent::keys(K::Press, 195));
    clock.advance(100ms);
    (*sink)(TalkEvent::keys(K::Release, 195));
    clock.advance(300ms);
    (*sink)(TalkEvent::keys(K::Press, 195));
    // Released well inside the hold span: at its very end the hold's timer, on the engine's
    // thread, may look before the release is taken, and the press is then held.
    clock.advance(250ms);
    (*sink)(TalkEvent::keys(K::Release, 195));
    (*sink)(TalkEvent::of(K::OtherKey));
    using P = std::vector<std::pair<K, Nanos>>;
    // The press at 400 ms comes 300 ms after the release, just in time, and goes out as
    // SecondPress in place of Press. Its release at 650 ms is sent as usual and followed by
    // DoubleTap with the same time. OtherKey reaches the sink but not the channel.
    EXPECT_EQ(drain(), (P{{K::Press, t0}, {K::Release, t0 + 100ms}, {K::SecondPress, t0 + 400ms},
                          {K::Release, t0 + 650ms}, {K::DoubleTap, t0 + 650ms}}));
    // A held second press: SecondPressHeld 300 ms after it, HeldRelease after its (unheard) release.
    (*sink)(TalkEvent::keys(K::Press, 195));
    clock.advance(100ms);
    (*sink)(TalkEvent::keys(K::Release, 195));
    clock.advance(100ms);
    const Nanos second = now();
    (*sink)(TalkEvent::keys(K::Press, 195));
    // Throws away the messages of the tap and the second press, so that what comes next can only
    // be from the hold's timer.
    drain();
    clock.advance(300ms);
    std::vector<std::pair<K, Nanos>> held;
    // The timer runs on the engine's thread, so moving the clock does not mean the message is
    // there yet. The loop gives it about two seconds of real time.
    for (int i = 0; i < 2000 && held.empty(); ++i) {
        held = drain();
        if (held.empty()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(held, (P{{K::SecondPressHeld, second + 300ms}}));
    clock.advance(1s);
    (*sink)(TalkEvent::keys(K::ReleaseUnheard, 195));
    EXPECT_EQ(drain(), (P{{K::ReleaseUnheard, now()}, {K::HeldRelease, now()}}));
}

TEST_F(Talk, ArmedKeysStartAndEndAPress) {
    make_arming();
    auto armed = arming->arm(true);
    ASSERT_TRUE(armed) << armed.error();
    const auto generation_after = dictate->arming_generation();
    // The generation stays the same, so events that carry it are not made stale by arming twice.
    ASSERT_TRUE(arming->arm(true));  // a second arming only answers
    EXPECT_EQ(dictate->arming_generation(), generation_after);
    // Nothing in this test advances the clock itself; the 700 ms wait below ends only because the
    // ticking moves it.
    start_ticking();
    sim.key(vk::lcontrol, true);
    sim.key(vk::lwin, true);
    auto pressed = host.wait_for("dictate-pressed");
    ASSERT_TRUE(pressed);
    // The test host names codes in decimal; the program's names them as the trigger settings do.
    EXPECT_NE(pressed->find(R"("source":"195")"), std::string::npos) << *pressed;
    EXPECT_GE(sim.menu_masks(), 1);
    // Held past the short limit, then released.
    const Nanos t = now();
    while (now() < t + 700ms) std::this_thread::sleep_for(1ms);
    // Letting go of one key of the chord ends the press, though Ctrl is still down.
    sim.key(vk::lwin, false);
    EXPECT_TRUE(host.wait_until([](const auto& events) {
        for (const auto& e : events)
            if (e.name == "dictate-state" && e.payload.find("\"writing\"") != std::string::npos) return true;
        return false;
    }));
    sim.key(vk::lcontrol, false);
    stop_ticking();
    EXPECT_FALSE(dictate->press_held());

    // Disarming stops the key threads: later keys do nothing.
    ASSERT_TRUE(arming->arm(false));
    EXPECT_FALSE(arming->key_threads_running());
    EXPECT_FALSE(dictate->armed());
    host.take();
    sim.key(vk::lcontrol, true);
    sim.key(vk::lwin, true);
    sim.settle();
    EXPECT_FALSE(dictate->press_held());
    EXPECT_EQ(sim.live_hooks(), 0);
}

TEST_F(Talk, ARefusedHookLeavesHalfArmedAndALaterArmingRetries) {
    make_arming();
    sim.refuse_hooks("there is no X display (DISPLAY is not set)", input::HookRefusal::no_display);
    auto armed = arming->arm(true);
    ASSERT_FALSE(armed);
    // The refusal and its kind, which the pages tell in their own sentence.
    EXPECT_EQ(armed.error(), "Windows refused the keyboard or mouse hook|no-display");
    // The engine counts as armed although no key thread runs. The next arm(true) therefore has to
    // look at the key threads too, or it would only answer and never retry the hooks.
    EXPECT_TRUE(dictate->armed());
    EXPECT_FALSE(arming->key_threads_running());
    sim.refuse_hooks(std::nullopt);
    ASSERT_TRUE(arming->arm(true));
    EXPECT_TRUE(arming->key_threads_running());
    EXPECT_EQ(sim.live_hooks(), 1);
}

}  // namespace
}  // namespace mivo::dictation::triggers

namespace mivo::dictation::triggers {
namespace {

TEST_F(Talk, WakeWordsAreAlwaysUnsupportedAndKeepFourClips) {
    WakeWords wake;
    EXPECT_EQ(json::write(wake.status()), R"({"listening":false,"device":null,"why":"off"})");
    // The second round repeats the same setting and changes nothing, which is why a single
    // wake-status is expected after both.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(json::write(wake.set(host, true, true)), R"({"listening":false,"device":null,"why":"unsupported"})");
        EXPECT_TRUE(wake.practice());
    }
    auto events = host.take();
    ASSERT_EQ(names(events), std::vector<std::string>{"wake-status"});  // once per change
    EXPECT_EQ(events[0].payload, R"({"listening":false,"device":null,"why":"unsupported"})");
    EXPECT_EQ(json::write(wake.status()), R"({"listening":false,"device":null,"why":"unsupported"})");
    // Turning it off puts the status back to "off" and ends practice, but sends no event, as the
    // empty take below shows.
    wake.set(host, false, true);
    EXPECT_FALSE(wake.practice());
    EXPECT_EQ(json::write(wake.status()), R"({"listening":false,"device":null,"why":"off"})");
    EXPECT_TRUE(host.take().empty());

    // Four clips are kept, so the fifth pushes out the oldest: id 1 is gone and 5 can be taken.
    // Taking a clip removes it, and a second take of 5 finds nothing.
    for (std::uint64_t id = 1; id <= 5; ++id) keep_wake_clip(id, std::vector<std::uint8_t>(4, static_cast<std::uint8_t>(id)));
    EXPECT_FALSE(take_wake_clip(1));
    auto five = take_wake_clip(5);
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, std::vector<std::uint8_t>(4, 5));
    EXPECT_FALSE(take_wake_clip(5));
    const auto wav = pcm16k_as_wav(*five);
    // A 44-byte header and the 4 bytes of the clip.
    ASSERT_EQ(wav.size(), 48u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(wav[4], 40);                       // 36 + 4 bytes
    EXPECT_EQ(wav[24] | (wav[25] << 8), 16000);  // rate
    EXPECT_EQ(wav[40], 4);                       // data size
}

}  // namespace
}  // namespace mivo::dictation::triggers
