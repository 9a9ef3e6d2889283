/*
 * Translates trigger keys between virtual keys, bit masks and names, and keeps the settings that
 * say which of them start dictation. Masks are brought to a normal form before they are judged or
 * named, so the left and right key of a group count alike except where a single key is meant.
 * Shortcut texts are parsed and checked before they reach the atomic slots, and a choice made by
 * the user passes the same refusal test.
 */
#include "dictation/triggers/trigger_keys.hpp"

#include <algorithm>
#include <bit>

#include "core/json/writer.hpp"

namespace mivo::dictation::triggers {
namespace {

constexpr std::array<std::uint32_t, 4> kGroups{kCtrl, kAlt, kShift, kWin};

}  // namespace

std::uint32_t modifier_bit(std::uint32_t key) {
    switch (key) {
        // The codes that name no side count as the left key.
        case vk::lcontrol:
        case vk::control: return kLeftCtrl;
        case vk::rcontrol: return kRightCtrl;
        case vk::lmenu:
        case vk::menu: return kLeftAlt;
        case vk::rmenu: return kRightAlt;
        case vk::lshift:
        case vk::shift: return kLeftShift;
        case vk::rshift: return kRightShift;
        case vk::lwin: return kLeftWin;
        case vk::rwin: return kRightWin;
        default: return 0;
    }
}

bool is_modifier_key(std::uint32_t key) { return modifier_bit(key) != 0; }

bool chord_holds(std::uint32_t chord, std::uint32_t mask) {
    // Ctrl+Win (0x0C3) holds under 0x041, left Ctrl with left Win, but right Ctrl (0x002) does not
    // hold under 0x001. Further keys in the mask do no harm, and a chord of 0 holds under any
    // mask.
    for (auto g : kGroups)
        if ((chord & g) != 0 && (chord & g & mask) == 0) return false;
    if ((chord & kFn) != 0 && (mask & kFn) == 0) return false;
    return true;
}

std::uint32_t normal_form(std::uint32_t mask) {
    // A single key keeps its side, so 0x002 stays right Ctrl, while 0x041 widens to 0x0C3.
    if (std::popcount(mask) == 1) return mask;
    std::uint32_t n = 0;
    for (auto g : kGroups)
        if ((mask & g) != 0) n |= g;
    return n | (mask & kFn);
}

std::string trigger_key_name(std::uint32_t mask, bool windows_words) {
    if (mask == kRightCtrl) return "right-ctrl";
    if (mask == kRightAlt) return windows_words ? "right-alt" : "right-opt";
    if (mask == kRightWin) return windows_words ? "right-win" : "right-cmd";
    std::string out;
    auto add = [&](std::string_view word) {
        if (!out.empty()) out += '-';
        out += word;
    };
    if (mask & kCtrl) add("ctrl");
    if (mask & kAlt) add(windows_words ? "alt" : "opt");
    if (mask & kShift) add("shift");
    if (mask & kWin) add(windows_words ? "win" : "cmd");
    if (mask & kFn) add("fn");
    return out;
}

std::optional<std::string> trigger_refusal(std::uint32_t mask) {
    // Tested on the raw mask, because normal_form drops this bit when others are set.
    if (mask & kAltGr) return "altgr";
    const std::uint32_t n = normal_form(mask);
    int count = (n & kFn) ? 1 : 0;
    for (auto g : kGroups)
        if (n & g) ++count;
    // One group alone is refused unless it is a single right Ctrl, Alt or Win, or fn: 0x001 gives
    // "alone", 0x002 passes, and 0x041 passes with two groups.
    if (count != 1 || n == kRightCtrl || n == kRightAlt || n == kRightWin || n == kFn) return std::nullopt;
    return "alone";
}

ParsedTrigger parse_trigger_name(std::string_view name) {
    std::uint32_t mask = 0;
    constexpr std::string_view right = "right-";
    if (name.size() >= right.size() && name.starts_with(right)) {
        const auto rest = name.substr(right.size());
        // The whole rest must match, so a right key cannot be combined with others in a name.
        if (rest == "ctrl") mask = kRightCtrl;
        else if (rest == "alt") mask = kRightAlt;
        else if (rest == "win") mask = kRightWin;
        else return {false, 0};
    } else {
        std::size_t start = 0;
        for (;;) {
            const auto dash = name.find('-', start);
            const auto piece = name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
            // An empty piece matches no word, which rejects an empty name and doubled or trailing
            // dashes.
            if (piece == "ctrl") mask |= kCtrl;
            else if (piece == "alt") mask |= kAlt;
            else if (piece == "shift") mask |= kShift;
            else if (piece == "win") mask |= kWin;
            else return {false, 0};
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
    }
    // A well-formed name can still be invalid: "ctrl" gives mask 0x003, which is refused as
    // "alone".
    return {!trigger_refusal(mask).has_value(), mask};
}

std::string refused_combination_name(std::uint32_t held) {
    // The marker goes before the bits are counted, so 0x208 is named "right-alt".
    const std::uint32_t m = held & ~kAltGr;
    if (std::popcount(m) == 1) return trigger_key_name(m);
    std::uint32_t n = m & kFn;
    for (auto g : kGroups)
        if (m & g) n |= g;
    return trigger_key_name(n);
}

TriggerSettings::TriggerSettings() { slots[0].store(kCtrlWin); }

TriggerSettings& trigger_settings() {
    // Built on first use, once even when several threads arrive together.
    static TriggerSettings s;
    return s;
}

TriggerSnapshot snapshot(const TriggerSettings& s) {
    TriggerSnapshot out;
    for (std::size_t i = 0; i < kTriggerSlots; ++i) out.chords[i] = s.slots[i].load();
    out.buttons = s.buttons.load();
    out.choosing = s.choosing.load();
    return out;
}

void apply_trigger_keys(TriggerSettings& s, bool fn_on, const std::vector<std::uint64_t>& mice,
                        const std::vector<std::string>& shortcuts) {
    std::vector<std::uint32_t> list;
    if (fn_on) list.push_back(kCtrlWin);
    for (const auto& text : shortcuts) {
        const auto p = parse_trigger_name(text);
        if (!p.valid) continue;
        // Duplicates are dropped: with fn_on, the shortcuts "ctrl-win", "right-alt" and "shift"
        // leave 0x0C3 and 0x008, since "shift" alone is invalid.
        if (std::find(list.begin(), list.end(), p.mask) == list.end()) list.push_back(p.mask);
    }
    // Writes every slot, so chords of an earlier, longer list vanish; entries past the eighth are
    // left out.
    for (std::size_t i = 0; i < kTriggerSlots; ++i) s.slots[i].store(i < list.size() ? list[i] : 0);
    std::uint64_t buttons = 0;
    // Button 4 sets bit 4, 0x10. Numbers outside 2 to 63 are ignored, which also keeps the shift
    // within 64 bits.
    for (auto b : mice)
        if (b >= 2 && b <= 63) buttons |= std::uint64_t{1} << b;
    s.buttons.store(buttons);
}

Announcement announce_trigger_choice(TriggerSettings& s, std::uint32_t mask) {
    // A refusal leaves the choosing flag set, so the choice goes on.
    if (auto why = trigger_refusal(mask)) {
        std::string payload = "{\"why\":";
        json::append_string(payload, *why);
        payload += ",\"keys\":";
        json::append_string(payload, trigger_key_name(normal_form(mask & ~kAltGr)));
        payload += "}";
        return {"dictate-trigger-refused", std::move(payload)};
    }
    s.choosing.store(false);
    std::string payload;
    json::append_string(payload, trigger_key_name(normal_form(mask)));
    return {"dictate-trigger-chosen", std::move(payload)};
}

}  // namespace mivo::dictation::triggers
