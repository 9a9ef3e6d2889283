// The chord machine: turns each key or mouse event of the hooks into the talk events that the
// talk-event loop acts on (a trigger going down and up, a chord broken by another key, Shift for the
// next style, and the events of choosing a new trigger), and recovers a press the hook missed from two
// polls of the physical key state.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "core/runtime/clock.hpp"
#include "dictation/triggers/trigger_keys.hpp"

namespace mivo::dictation::triggers {

enum class HookKind : std::uint8_t { KeyDown = 0, KeyUp = 1, AltGrControl = 2, MouseDown = 3, MouseUp = 4 };

struct HookEvent {
    HookKind kind = HookKind::KeyDown;
    std::uint32_t key = 0;      // virtual key (KeyDown, KeyUp)
    bool injected = false;      // KeyDown, KeyUp
    bool down = false;          // AltGrControl
    std::uint64_t button = 0;   // MouseDown, MouseUp: 2 middle, 3 back, 4 forward
};

enum class TalkKind : std::uint8_t {
    Press = 0,
    Release = 1,
    ChordBroken = 2,
    NextStyle = 3,
    MouseOffered = 4,
    KeysOffered = 5,
    ChoiceRefused = 6,
    MaskKeys = 7,
    ReleaseLost = 8,
    DoubleTap = 9,
    SecondPress = 10,
    SecondPressHeld = 11,
    HeldRelease = 12,
    OtherKey = 13,
    Unheard = 14,
    ReleaseUnheard = 15,
};

// Source forms of presses and releases.
inline constexpr std::uint32_t kSourceKeys = 0;
inline constexpr std::uint32_t kSourceMouse = 1;

struct TalkEvent {
    TalkKind kind = TalkKind::OtherKey;
    std::uint8_t flag = 0;     // ChoiceRefused: 0 "letter", 1 "quote"; Unheard: foreground kind
    std::uint32_t mask = 0;    // KeysOffered, ChoiceRefused
    std::uint32_t source = 0;  // Press, Release, ReleaseUnheard
    std::uint32_t chord = 0;   // key presses: the chord
    std::uint64_t button = 0;  // mouse presses: the button; MouseOffered: the code

    static TalkEvent of(TalkKind k) { return TalkEvent{k}; }
    static TalkEvent keys(TalkKind k, std::uint32_t chord) { return TalkEvent{k, 0, 0, kSourceKeys, chord, 0}; }
    static TalkEvent mouse(TalkKind k, std::uint64_t b) { return TalkEvent{k, 0, 0, kSourceMouse, 0, b}; }
    bool from_mouse() const { return (source & 1) != 0; }
    friend bool operator==(const TalkEvent&, const TalkEvent&) = default;
};

// A small list of events in delivery order (at most three come from one hook event).
struct TalkEvents {
    std::array<TalkEvent, 4> items{};
    std::size_t size = 0;
    void push(TalkEvent e) {
        if (size < items.size()) items[size++] = e;
    }
    void push_front(TalkEvent e);
    const TalkEvent* begin() const { return items.data(); }
    const TalkEvent* end() const { return items.data() + size; }
};

// What the hooks believe is held; zero at start, reset by the key threads' start and stop.
struct ChordState {
    std::optional<std::uint64_t> held_button;
    bool active = false;
    std::uint32_t chord = 0;
    std::uint32_t mask = 0;
    std::uint32_t choice = 0;
    bool refused = false;
    bool altgr = false;
    friend bool operator==(const ChordState&, const ChordState&) = default;
};

TalkEvents translate_hook_event(const HookEvent& e, ChordState& s, const TriggerSnapshot& t);
TalkEvents match_trigger_chord(ChordState& s, std::uint32_t m, const TriggerSnapshot& t);

struct Recheck {
    bool found = false;
    std::uint32_t chord = 0;
};
// now: the modifiers the system reports down at this poll; before: at the poll 100 ms earlier.
Recheck recheck_held_chord(ChordState& s, std::uint32_t now, std::uint32_t before, const TriggerSnapshot& t);

}  // namespace mivo::dictation::triggers
