/*
 * Keeps the held modifiers and the active chord in ChordState and derives talk events from their
 * changes. A hook event enters at translate_hook_event, which passes modifier keys on to
 * match_trigger_chord and handles other keys, AltGr and the mouse itself. While a new trigger is
 * being chosen, keys are gathered into a choice and start no chord. recheck_held_chord is a second
 * way in, for polls that find a chord the events did not show. Nothing here locks, so callers must
 * guard the ChordState.
 */
#include "dictation/triggers/chord_machine.hpp"

namespace mivo::dictation::triggers {
namespace {

bool opens_menu(std::uint32_t key) {
    return key == vk::menu || key == vk::lmenu || key == vk::rmenu || key == vk::lwin || key == vk::rwin;
}

// The first chord in slot order, other than `except`, that the mask fits exactly and that holds under it.
std::optional<std::uint32_t> first_fitting(const TriggerSnapshot& t, std::uint32_t m, std::uint32_t except) {
    for (auto c : t.chords) {
        if (c == 0 || c == except) continue;
        // A held modifier outside the chord rules it out: with chord 0b0011 and mask 0b0111 the
        // rest is 0b0100, so the slot is skipped.
        if ((m & ~c) != 0) continue;
        if (chord_holds(c, m)) return c;
    }
    return std::nullopt;
}

}  // namespace

void TalkEvents::push_front(TalkEvent e) {
    if (size == items.size()) --size;
    for (std::size_t i = size; i > 0; --i) items[i] = items[i - 1];
    items[0] = e;
    ++size;
}

TalkEvents match_trigger_chord(ChordState& s, std::uint32_t m, const TriggerSnapshot& t) {
    TalkEvents out;
    const std::uint32_t newly = m & ~s.mask;
    s.mask = m;
    if (t.choosing) {
        // The choice is the union of what was held during the gesture, so letting keys go one by
        // one still offers them together: masks 0b01, 0b11, 0b10, 0 offer 0b11.
        if (newly != 0) s.choice |= m;
        if (m == 0) {
            if (s.choice != 0 && !s.refused) {
                TalkEvent e = TalkEvent::of(TalkKind::KeysOffered);
                e.mask = s.choice;
                out.push(e);
            }
            s.choice = 0;
            s.refused = false;
        }
        if (!s.active) return out;
    } else {
        s.choice = 0;
        s.refused = false;
        if (!s.active) {
            // Only a modifier going down can start a chord. Otherwise, letting go of a large chord
            // key by key could press a smaller one contained in it.
            if (newly != 0) {
                if (auto c = first_fitting(t, m, 0)) {
                    s.active = true;
                    s.chord = *c;
                    out.push(TalkEvent::keys(TalkKind::Press, *c));
                }
            }
            return out;
        }
    }
    // A chord is held.
    const std::uint32_t f = s.chord;
    if (!chord_holds(f, m)) {
        s.active = false;
        out.push(TalkEvent::keys(TalkKind::Release, f));
        return out;
    }
    if (newly == 0) return out;
    if (!t.choosing) {
        if (auto c = first_fitting(t, m, f)) {
            s.active = true;
            s.chord = *c;
            // The old chord is closed before the new one opens, so the receiver sees one chord
            // held at a time.
            out.push(TalkEvent::of(TalkKind::ChordBroken));
            out.push(TalkEvent::keys(TalkKind::Release, f));
            out.push(TalkEvent::keys(TalkKind::Press, *c));
            return out;
        }
    }
    if ((m & ~f & ~kShift) != 0) out.push(TalkEvent::of(TalkKind::ChordBroken));
    else if ((newly & kShift) != 0) out.push(TalkEvent::of(TalkKind::NextStyle));
    return out;
}

TalkEvents translate_hook_event(const HookEvent& e, ChordState& s, const TriggerSnapshot& t) {
    TalkEvents out;
    switch (e.kind) {
        case HookKind::KeyDown:
        case HookKind::KeyUp: {
            const bool down = e.kind == HookKind::KeyDown;
            if (const std::uint32_t bit = modifier_bit(e.key); bit != 0) {
                if (e.injected) return out;
                const std::uint32_t m = down ? (s.mask | bit) : (s.mask & ~bit);
                const bool repeat = m == s.mask;
                out = match_trigger_chord(s, m, t);
                if (down && t.choosing && !repeat && opens_menu(e.key)) out.push_front(TalkEvent::of(TalkKind::MaskKeys));
                return out;
            }
            if (!down || e.injected) return out;
            if (!t.choosing) {
                out.push(TalkEvent::of(s.active ? TalkKind::ChordBroken : TalkKind::OtherKey));
                return out;
            }
            if (s.refused) return out;
            // The refusal is remembered only while modifiers are held, since it is cleared when
            // the mask returns to 0; set with nothing held, it would swallow the next choice.
            s.refused = s.mask != 0;
            s.choice = 0;
            TalkEvent r = TalkEvent::of(TalkKind::ChoiceRefused);
            r.mask = s.mask;
            out.push(r);
            return out;
        }
        case HookKind::AltGrControl:
            s.altgr = e.down;
            if (t.choosing && e.down) s.choice |= kAltGr;
            return out;
        case HookKind::MouseDown: {
            const std::uint64_t b = e.button;
            if (t.choosing) {
                TalkEvent c = TalkEvent::of(TalkKind::MouseOffered);
                c.button = b;
                out.push(c);
                return out;
            }
            // The upper bound keeps the shift inside a 64-bit set of buttons; shifting by 64 or
            // more would be undefined.
            if (b >= 2 && b <= 63 && ((t.buttons >> b) & 1) != 0) {
                if (!s.held_button) s.held_button = b;
                out.push(TalkEvent::mouse(TalkKind::Press, b));
            }
            return out;
        }
        case HookKind::MouseUp: {
            const std::uint64_t b = e.button;
            if (b < 2 || b > 63) return out;
            if (s.held_button == b) s.held_button.reset();
            out.push(TalkEvent::mouse(TalkKind::Release, b));
            return out;
        }
    }
    return out;
}

Recheck recheck_held_chord(ChordState& s, std::uint32_t now, std::uint32_t before, const TriggerSnapshot& t) {
    if (s.held_button || s.active) return {};
    // A modifier that neither poll saw down leaves the mask, which clears a key whose release went
    // unheard.
    const std::uint32_t limited = s.mask & (now | before);
    s.mask = limited;
    if (t.choosing || s.altgr) return {};
    s.altgr = false;
    for (auto c : t.chords) {
        if (c == 0) continue;
        if ((now & ~c) != 0 || !chord_holds(c, now)) continue;
        if ((before & ~c) != 0 || !chord_holds(c, before)) continue;
        // When the limited mask already holds the chord, the hooks heard its keys, so there is no
        // missed press to recover.
        if (chord_holds(c, limited)) continue;
        s.active = true;
        s.chord = c;
        s.mask = now;
        return {true, c};
    }
    return {};
}

}  // namespace mivo::dictation::triggers
