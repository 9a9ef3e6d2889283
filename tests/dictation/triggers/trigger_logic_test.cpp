// Trigger names and validity, the trigger settings, the chord machine and the tap detector, as pure
// logic over tables of cases.
#include <gtest/gtest.h>

#include <vector>

#include "dictation/triggers/chord_machine.hpp"
#include "dictation/triggers/tap_detector.hpp"
#include "dictation/triggers/trigger_keys.hpp"

namespace mivo::dictation::triggers {
namespace {

using std::chrono::milliseconds;
using K = TalkKind;

// Bits 1 and 2 are left and right Ctrl, 4 and 8 Alt, 16 and 32 Shift, 64 and 128 Win, and 0x100 is
// fn. A right Ctrl, Alt or Win by itself keeps its side in the name; Shift does not, so 32 is
// plain "shift". The 0x200 bit has no name.
TEST(TriggerKeys, NamesOfMasks) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {195, "ctrl-win"}, {17, "ctrl-shift"}, {1, "ctrl"}, {2, "right-ctrl"}, {8, "right-alt"},
        {128, "right-win"}, {32, "shift"}, {0x10C, "alt-fn"}, {0, ""}, {0x200, ""}, {0xFF, "ctrl-alt-shift-win"},
    };
    for (const auto& [mask, name] : cases) EXPECT_EQ(trigger_key_name(mask), name) << mask;
    // With false as the second argument the words change: alt is written opt and win is written
    // cmd.
    EXPECT_EQ(trigger_key_name(kAlt | kWin, false), "opt-cmd");
    EXPECT_EQ(trigger_key_name(kRightWin, false), "right-cmd");
}

// A plain word stands for both sides of its key, so "ctrl-win" is 3 + 192 = 195. The order of the
// words is free, but case counts, and a stray dash or an unknown word spoils the whole name.
TEST(TriggerKeys, ParsingAndValidity) {
    struct Case {
        const char* text;
        bool valid;
        std::uint32_t mask;
    };
    const std::vector<Case> cases = {
        {"right-ctrl", true, 2},   {"right-alt", true, 8},   {"right-win", true, 128},
        {"ctrl-win", true, 195},   {"win-alt", true, 204},   {"shift-ctrl", true, 51},
        {"ctrl", false, 3},        {"ctrl-ctrl", false, 3},  {"shift", false, 48},
        {"right-shift", false, 0}, {"Right-Ctrl", false, 0}, {"ctrl-", false, 0},
        {"-ctrl", false, 0},       {"ctrl--alt", false, 0},  {"fn", false, 0},
        {"", false, 0},            {"right-", false, 0},     {"ctrl-win-x", false, 0},
    };
    for (const auto& c : cases) {
        const auto p = parse_trigger_name(c.text);
        EXPECT_EQ(p.valid, c.valid) << c.text;
        // An invalid name can still carry a mask: "ctrl" is known but not allowed alone, and gives
        // 3. Where an invalid case lists 0, the mask is left unchecked.
        if (c.valid || c.mask != 0) {
            EXPECT_EQ(p.mask, c.mask) << c.text;
        }
    }
    // Written back, the words come in the fixed order, whatever order was read.
    EXPECT_EQ(trigger_key_name(parse_trigger_name("win-alt").mask), "alt-win");
    // Refusal reasons: AltGr first, then a single group (the single right keys and fn excepted).
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> refusals = {
        {1, "alone"},         {3, "alone"},         {48, "alone"},        {64, "alone"},
        {2, std::nullopt},    {8, std::nullopt},    {128, std::nullopt},  {256, std::nullopt},
        {32, "alone"},        {17, std::nullopt},   {0x201, "altgr"},     {0x200, "altgr"},
        {0, std::nullopt},
    };
    // Groups are counted, not keys: 48 is both Shifts and still "alone", while 17 is Ctrl with
    // Shift and passes. 0x201 would be "alone" without its 0x200 bit, but AltGr is answered first.
    // An empty mask gives no reason.
    for (const auto& [mask, why] : refusals) EXPECT_EQ(trigger_refusal(mask), why) << mask;
}

TEST(TriggerKeys, SettingsStartWithCtrlWinAndApplyReplacesThem) {
    TriggerSettings s;
    auto snap = snapshot(s);
    EXPECT_EQ(snap.chords[0], 195u);
    for (std::size_t i = 1; i < kTriggerSlots; ++i) EXPECT_EQ(snap.chords[i], 0u);
    EXPECT_EQ(snap.buttons, 0u);

    // Buttons 0, 1 and 64 are dropped: the first two are not taken as triggers, and 64 has no bit
    // in a 64-bit mask. "ctrl" alone is not valid and takes up no slot, so the slots from 2 on
    // stay 0.
    apply_trigger_keys(s, true, {0, 1, 2, 4, 63, 64}, {"ctrl-win", "shift-ctrl", "ctrl"});
    snap = snapshot(s);
    EXPECT_EQ(snap.chords[0], 195u);
    EXPECT_EQ(snap.chords[1], 51u);
    for (std::size_t i = 2; i < kTriggerSlots; ++i) EXPECT_EQ(snap.chords[i], 0u);
    EXPECT_EQ(snap.buttons, (1ull << 2) | (1ull << 4) | (1ull << 63));

    // Only eight slots: the ninth valid distinct trigger is ignored.
    apply_trigger_keys(s, false, {}, {"right-ctrl", "right-alt", "right-win", "ctrl-alt", "ctrl-shift", "alt-win",
                                      "shift-win", "ctrl-alt-shift", "ctrl-alt-win"});
    snap = snapshot(s);
    // In the order given: ctrl-alt is 3 + 12 = 15, ctrl-shift 3 + 48 = 51, alt-win 12 + 192 = 204,
    // shift-win 48 + 192 = 240, ctrl-alt-shift 63. The ctrl-win of the call before is gone, so the
    // list replaces the old one instead of adding to it.
    const std::array<std::uint32_t, 8> want{2, 8, 128, 15, 51, 204, 240, 63};
    EXPECT_EQ(snap.chords, want);
    // An empty button list clears the buttons set before.
    EXPECT_EQ(snap.buttons, 0u);
}

TEST(TriggerKeys, AnnouncingAChoice) {
    TriggerSettings s;
    s.choosing = true;
    auto a = announce_trigger_choice(s, 1);
    EXPECT_EQ(a.event, "dictate-trigger-refused");
    EXPECT_EQ(a.payload, R"({"why":"alone","keys":"ctrl"})");
    // A refusal leaves choosing on, so the user can try other keys at once; only an accepted
    // choice switches it off.
    EXPECT_TRUE(s.choosing.load());
    a = announce_trigger_choice(s, 0x200);
    EXPECT_EQ(a.payload, R"({"why":"altgr","keys":""})");
    // 0x208 is the right Alt key with the AltGr bit. Without that bit it would be the valid
    // trigger right-alt, so the reason has to come from the bit, and the name from the key.
    a = announce_trigger_choice(s, 0x208);
    EXPECT_EQ(a.payload, R"({"why":"altgr","keys":"right-alt"})");
    EXPECT_TRUE(s.choosing.load());
    a = announce_trigger_choice(s, 17);
    EXPECT_EQ(a.event, "dictate-trigger-chosen");
    EXPECT_EQ(a.payload, R"("ctrl-shift")");
    EXPECT_FALSE(s.choosing.load());
    // The name stored later matches either Ctrl with either Shift.
    const auto p = parse_trigger_name("ctrl-shift");
    for (std::uint32_t m : {kLeftCtrl | kLeftShift, kRightCtrl | kLeftShift, kLeftCtrl | kRightShift})
        EXPECT_TRUE(chord_holds(p.mask, m)) << m;
    // The accepted choice above switched this off.
    s.choosing = true;
    a = announce_trigger_choice(s, 2);
    EXPECT_EQ(a.payload, R"("right-ctrl")");
    EXPECT_FALSE(s.choosing.load());

    EXPECT_EQ(refused_combination_name(0x001), "ctrl");
    EXPECT_EQ(refused_combination_name(0x201), "ctrl");
    EXPECT_EQ(refused_combination_name(0x011), "ctrl-shift");
    // With fn beside it the right Ctrl is named plainly "ctrl", as the side is kept only for a key
    // that stands alone.
    EXPECT_EQ(refused_combination_name(0x102), "ctrl-fn");
    EXPECT_EQ(refused_combination_name(0), "");
}

// ---- chord machine ----

HookEvent down(std::uint32_t key, bool injected = false) { return {HookKind::KeyDown, key, injected, false, 0}; }
HookEvent up(std::uint32_t key, bool injected = false) { return {HookKind::KeyUp, key, injected, false, 0}; }
HookEvent mdown(std::uint64_t b) { return {HookKind::MouseDown, 0, false, false, b}; }
HookEvent mup(std::uint64_t b) { return {HookKind::MouseUp, 0, false, false, b}; }
// The fourth field is used by this kind alone: it tells whether the AltGr Ctrl goes down or up.
// The key stays 0.
HookEvent altgr(bool d) { return {HookKind::AltGrControl, 0, false, d, 0}; }

// Fills the slots from the first; those left over keep their default. The list can hold at most
// eight chords, the number of slots, as the index is not checked.
TriggerSnapshot chords(std::vector<std::uint32_t> list, std::uint64_t buttons = 0, bool choosing = false) {
    TriggerSnapshot t;
    for (std::size_t i = 0; i < list.size(); ++i) t.chords[i] = list[i];
    t.buttons = buttons;
    t.choosing = choosing;
    return t;
}

TalkEvent press(std::uint32_t c) { return TalkEvent::keys(K::Press, c); }
TalkEvent release(std::uint32_t c) { return TalkEvent::keys(K::Release, c); }
TalkEvent ev(K k) { return TalkEvent::of(k); }
TalkEvent with_mask(K k, std::uint32_t m) {
    TalkEvent e = TalkEvent::of(k);
    e.mask = m;
    return e;
}

// One hook event and the full list of talk events it has to make, in order. An empty list means
// that it makes none.
struct Step {
    HookEvent in;
    std::vector<TalkEvent> out;
};

// One state runs through all the steps, so each step depends on those before it. The state is
// taken by value: a caller may pass one prepared beforehand, and its own copy stays as it was.
void run_steps(const char* what, const TriggerSnapshot& t, const std::vector<Step>& steps, ChordState s = {}) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto got = translate_hook_event(steps[i].in, s, t);
        std::vector<TalkEvent> v(got.begin(), got.end());
        EXPECT_EQ(v, steps[i].out) << what << ", step " << i;
    }
}

TEST(ChordMachine, Sequences) {
    // The chord 0x003 names both Ctrl keys and either one completes it. The repeated key-down
    // makes nothing, and the events carry the chord's mask, 3, not the key that moved.
    run_steps("ctrl chord", chords({0x003}),
              {{down(vk::lcontrol), {press(3)}}, {down(vk::lcontrol), {}}, {up(vk::lcontrol), {release(3)}},
               {down(vk::rcontrol), {press(3)}}, {up(vk::rcontrol), {release(3)}}});
    // The chord starts with whichever key comes last and ends with the first to go up; the other
    // key's release then makes nothing.
    run_steps("ctrl+win", chords({0x041}),
              {{down(vk::lcontrol), {}}, {down(vk::lwin), {press(0x41)}}, {up(vk::lcontrol), {release(0x41)}},
               {up(vk::lwin), {}}, {down(vk::lwin), {}}, {down(vk::lcontrol), {press(0x41)}},
               {up(vk::lwin), {release(0x41)}}});
    // A key outside the chord keeps it from matching. Letting Shift go afterwards leaves just Ctrl
    // down, yet no press starts, as only a key-down can start one.
    run_steps("shift first keeps the chord from matching", chords({0x003}),
              {{down(vk::lshift), {}}, {down(vk::lcontrol), {}}, {up(vk::lshift), {}}});
    // Shift, Alt or a letter during a press is reported but does not end it: the release comes
    // only when Ctrl goes up.
    run_steps("shift, alt and a letter while held", chords({0x003}),
              {{down(vk::lcontrol), {press(3)}}, {down(vk::lshift), {ev(K::NextStyle)}},
               {down(vk::lmenu), {ev(K::ChordBroken)}}, {down('A'), {ev(K::ChordBroken)}},
               {up(vk::lmenu), {}}, {up(vk::lcontrol), {release(3)}}});
    // Win turns the held chord 3 into 0x43. The old press is broken and released before the new
    // one starts, so two key presses never overlap. When Win goes up, chord 3 does not start again
    // although Ctrl is still down.
    run_steps("chord swap", chords({0x003, 0x043}),
              {{down(vk::lcontrol), {press(3)}},
               {down(vk::lwin), {ev(K::ChordBroken), release(3), press(0x43)}},
               {up(vk::lwin), {release(0x43)}}});
    // Injected events are ignored both ways: an injected Ctrl neither starts a press nor, going
    // up, ends a real one.
    run_steps("letters and injected keys", chords({0x003}),
              {{down('A'), {ev(K::OtherKey)}}, {up('A'), {}}, {down(vk::lcontrol, true), {}},
               {down(vk::menu_mask, true), {}}, {down(vk::lcontrol), {press(3)}}, {up(vk::lcontrol, true), {}},
               {up(vk::lcontrol), {release(3)}}});
    run_steps("the generic codes count as the left keys", chords({0x041}),
              {{down(vk::control), {}}, {down(vk::lwin), {press(0x41)}}, {up(vk::control), {release(0x41)}}});
    // 0x103 is Ctrl with the fn bit 0x100, and Ctrl by itself does not satisfy it.
    run_steps("a chord needing fn never matches", chords({0x103}), {{down(vk::lcontrol), {}}});
}

TEST(ChordMachine, MouseButtons) {
    // Button 2 is no trigger here, so its button-down makes nothing, but its button-up is still
    // passed on as a Release. Buttons 1 and 64 make nothing at all.
    run_steps("back is a trigger", chords({}, 1ull << 3),
              {{mdown(3), {TalkEvent::mouse(K::Press, 3)}}, {mdown(2), {}},
               {mup(2), {TalkEvent::mouse(K::Release, 2)}}, {mup(3), {TalkEvent::mouse(K::Release, 3)}},
               {mdown(1), {}}, {mup(1), {}}, {mup(64), {}}});
    ChordState s;
    auto t = chords({}, (1ull << 3) | (1ull << 4));
    translate_hook_event(mdown(3), s, t);
    auto second = translate_hook_event(mdown(4), s, t);
    ASSERT_EQ(second.size, 1u);
    EXPECT_EQ(second.items[0], TalkEvent::mouse(K::Press, 4));
    // The second button sends its own Press, but the state goes on holding the first; only button
    // 3 going up clears it.
    EXPECT_EQ(s.held_button, 3u);
    translate_hook_event(mup(3), s, t);
    EXPECT_FALSE(s.held_button);
}

TEST(ChordMachine, Choosing) {
    const auto t = chords({0x003}, 0, true);
    TalkEvent chosen = ev(K::MouseOffered);
    chosen.button = 4;
    TalkEvent refused = with_mask(K::ChoiceRefused, 0x001);
    // While choosing, the configured chord 0x003 starts no press. The keys add up until the last
    // one is up: Ctrl 1 and Alt 4 are offered as 0x005. MaskKeys comes once for Alt or Win and not
    // for Ctrl. A letter refuses the choice with the keys held at that moment, 0 if there are
    // none, and after that neither a second letter nor the release of Ctrl makes anything.
    run_steps("keys, a button and letters", t,
              {{down(vk::lcontrol), {}}, {down(vk::lmenu), {ev(K::MaskKeys)}}, {down(vk::lmenu), {}},
               {up(vk::lmenu), {}}, {up(vk::lcontrol), {with_mask(K::KeysOffered, 0x005)}},
               {mdown(4), {chosen}}, {mup(4), {TalkEvent::mouse(K::Release, 4)}},
               {down(vk::lcontrol), {}}, {down('A'), {refused}}, {down('B'), {}}, {up(vk::lcontrol), {}},
               {down('C'), {with_mask(K::ChoiceRefused, 0)}}, {down(vk::lwin), {ev(K::MaskKeys)}},
               {up(vk::lwin), {with_mask(K::KeysOffered, 0x040)}}});
    // The AltGr bit stays in the collected mask although its Ctrl went up before the Alt key, so
    // the offer is 0x200 + 8 = 0x208.
    run_steps("altgr", t,
              {{altgr(true), {}}, {down(vk::rmenu), {ev(K::MaskKeys)}}, {altgr(false), {}},
               {up(vk::rmenu), {with_mask(K::KeysOffered, 0x208)}}});
    // A chord held before choosing began is still released.
    ChordState held;
    // The press starts with choosing off; the steps then run with it on. Shift still means the
    // next style, and the last key-up gives both the offer of 0x011 and the release the held press
    // needs.
    translate_hook_event(down(vk::lcontrol), held, chords({0x003}));
    run_steps("held chord", t, {{down(vk::lshift), {ev(K::NextStyle)}}, {up(vk::lshift), {}},
                                {up(vk::lcontrol), {with_mask(K::KeysOffered, 0x011), release(3)}}}, held);
}

// The two masks are the keys found down at two polls. A chord counts as missed only if both show
// it, so one poll alone proves nothing.
TEST(ChordMachine, RecheckFindsAMissedPress) {
    const auto t = chords({0x003});
    ChordState s;
    auto r = recheck_held_chord(s, kLeftCtrl, 0, t);
    EXPECT_FALSE(r.found);
    r = recheck_held_chord(s, kLeftCtrl, kLeftCtrl, t);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.chord, 3u);
    // The state is brought to where the hook would have put it, so the later key-up is handled as
    // the end of this press.
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.mask, kLeftCtrl);
    // Nothing changes while a chord or a button is held.
    EXPECT_FALSE(recheck_held_chord(s, kLeftCtrl, kLeftCtrl, t).found);

    ChordState stale;
    // Shift is left in the mask as if its key-up had been missed. The recheck keeps only the bits
    // that the first of the two masks also has.
    stale.mask = kLeftShift | kLeftCtrl;
    r = recheck_held_chord(stale, kLeftCtrl, 0, t);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(stale.mask, kLeftCtrl);  // the stale Shift bit is gone
    // The hook saw the chord: nothing to recover.
    r = recheck_held_chord(stale, kLeftCtrl, kLeftCtrl, t);
    EXPECT_FALSE(r.found);
    // While choosing or with AltGr down nothing is found, and the mask is still limited.
    ChordState alt;
    alt.altgr = true;
    alt.mask = kRightAlt;
    EXPECT_FALSE(recheck_held_chord(alt, kLeftCtrl, kLeftCtrl, t).found);
    EXPECT_EQ(alt.mask, 0u);
    // The recheck limits the mask but leaves the AltGr mark alone.
    EXPECT_TRUE(alt.altgr);
    ChordState choosing;
    EXPECT_FALSE(recheck_held_chord(choosing, kLeftCtrl, kLeftCtrl, chords({0x003}, 0, true)).found);
    // Extra keys outside the chord at either poll keep it from being found.
    ChordState extra;
    EXPECT_FALSE(recheck_held_chord(extra, kLeftCtrl | kLeftShift, kLeftCtrl, t).found);
}

// ---- tap detector ----

struct Tap {
    TalkEvent e;
    long long at_ms;
    // Added to at_ms, to place an event a single nanosecond past a limit.
    long long extra_ns = 0;
    TapVerdict want;
};

// Starts each sequence from a fresh state and feeds the events in order, each with its own time;
// no real clock is involved.
void run_taps(const char* what, const std::vector<Tap>& taps) {
    TapState s;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        const Nanos at = milliseconds(taps[i].at_ms) + Nanos(taps[i].extra_ns);
        EXPECT_EQ(step_tap_detector(s, taps[i].e, at), taps[i].want) << what << ", step " << i;
    }
}

TEST(TapDetector, Sequences) {
    using V = TapVerdict;
    // Three spans decide: the first hold, 0 to 100, the gap, 100 to 400, and the second hold, 400
    // to 700. Each may last at most 300 ms.
    run_taps("double tap", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send}, {press(3), 400, 0, V::SecondPress},
                            {release(3), 700, 0, V::DoubleTap}});
    // All three spans are exactly 300 ms, and the limit itself still counts.
    run_taps("300 ms counts", {{press(3), 0, 0, V::Send}, {release(3), 300, 0, V::Send},
                               {press(3), 600, 0, V::SecondPress}, {release(3), 900, 0, V::DoubleTap}});
    // The first press lasted too long to be a tap, so the next one is an ordinary press.
    run_taps("300 ms + 1 ns does not (first release)",
             {{press(3), 0, 0, V::Send}, {release(3), 300, 1, V::Send}, {press(3), 400, 0, V::Send}});
    run_taps("300 ms + 1 ns does not (second press)",
             {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send}, {press(3), 400, 1, V::Send}});
    // The second press had already been announced as SecondPress; held too long, its release is
    // simply sent and no double tap follows.
    run_taps("300 ms + 1 ns does not (second release)",
             {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send}, {press(3), 200, 0, V::SecondPress},
              {release(3), 500, 1, V::Send}});
    // Both taps have to be of the same chord; 3 and then 0x43 are two first presses.
    run_taps("another chord", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send}, {press(0x43), 200, 0, V::Send}});
    run_taps("other key between taps", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send},
                                        {ev(K::OtherKey), 150, 0, V::Send}, {press(3), 200, 0, V::Send}});
    // Unlike another key, a mouse press or a lost release, NextStyle does not make the detector
    // forget the first tap.
    run_taps("next style keeps the detector", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send},
                                               {ev(K::NextStyle), 150, 0, V::Send}, {press(3), 200, 0, V::SecondPress}});
    run_taps("mouse between taps", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send},
                                    {TalkEvent::mouse(K::Press, 2), 150, 0, V::Send}, {press(3), 200, 0, V::Send}});
    run_taps("release lost", {{press(3), 0, 0, V::Send}, {release(3), 100, 0, V::Send}, {ev(K::ReleaseLost), 150, 0, V::Send},
                              {press(3), 200, 0, V::Send}});
}

TEST(TapDetector, HeldSecondPress) {
    TapState s;
    step_tap_detector(s, press(3), milliseconds(0));
    step_tap_detector(s, release(3), milliseconds(100));
    ASSERT_EQ(step_tap_detector(s, press(3), milliseconds(200)), TapVerdict::SecondPress);
    // The press began at 200, so at 499 it has lasted 299 ms and at 500 the full 300. A release at
    // exactly 300 ms would still be a double tap, so at that instant whichever comes first
    // decides.
    EXPECT_FALSE(check_tap_hold(s, milliseconds(200), milliseconds(499)));
    EXPECT_TRUE(check_tap_hold(s, milliseconds(200), milliseconds(500)));
    EXPECT_FALSE(check_tap_hold(s, milliseconds(200), milliseconds(600)));  // reported once
    // While the hold is reported, mouse and choosing events leave the detector alone.
    EXPECT_EQ(step_tap_detector(s, TalkEvent::mouse(K::Press, 2), milliseconds(700)), TapVerdict::Send);
    EXPECT_EQ(step_tap_detector(s, ev(K::MouseOffered), milliseconds(710)), TapVerdict::Send);
    EXPECT_TRUE(s.hold_reported);
    // Once the hold has been reported, the release ends it as HeldReleased and can no longer make
    // a double tap.
    EXPECT_EQ(step_tap_detector(s, release(3), milliseconds(900)), TapVerdict::HeldReleased);
    EXPECT_FALSE(s.press_seen);
    EXPECT_EQ(s.previous_chord, 3u);

    // A second press released and pressed again before its hold check: that check finds nothing.
    TapState t;
    step_tap_detector(t, press(3), milliseconds(0));
    step_tap_detector(t, release(3), milliseconds(100));
    step_tap_detector(t, press(3), milliseconds(200));
    EXPECT_EQ(step_tap_detector(t, release(3), milliseconds(250)), TapVerdict::DoubleTap);
    step_tap_detector(t, press(3), milliseconds(300));
    // The check belongs to the press at 200, which is already over. It must not report the press
    // that began at 300, which has been down for only 200 ms.
    EXPECT_FALSE(check_tap_hold(t, milliseconds(200), milliseconds(500)));
    // A held second press ended by ReleaseLost gives the held release.
    TapState u;
    step_tap_detector(u, press(3), milliseconds(0));
    step_tap_detector(u, release(3), milliseconds(100));
    step_tap_detector(u, press(3), milliseconds(200));
    ASSERT_TRUE(check_tap_hold(u, milliseconds(200), milliseconds(500)));
    // A lost release has to end the hold as well, or whoever was told of the held press would
    // never hear of its end.
    EXPECT_EQ(step_tap_detector(u, ev(K::ReleaseLost), milliseconds(900)), TapVerdict::HeldReleased);
}

}  // namespace
}  // namespace mivo::dictation::triggers
