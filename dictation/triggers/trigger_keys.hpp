// Trigger keys: the modifier mask in which keys and chords are written, their names, the parsing and
// validity of a name, and the process-wide trigger settings (eight chord slots, the mouse trigger
// set and the choosing flag) that the key hooks read at every event.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::dictation::triggers {

// One bit per physical modifier key, plus fn and the AltGr marker.
inline constexpr std::uint32_t kLeftCtrl = 0x001;
inline constexpr std::uint32_t kRightCtrl = 0x002;
inline constexpr std::uint32_t kLeftAlt = 0x004;
inline constexpr std::uint32_t kRightAlt = 0x008;
inline constexpr std::uint32_t kLeftShift = 0x010;
inline constexpr std::uint32_t kRightShift = 0x020;
inline constexpr std::uint32_t kLeftWin = 0x040;
inline constexpr std::uint32_t kRightWin = 0x080;
inline constexpr std::uint32_t kFn = 0x100;
inline constexpr std::uint32_t kAltGr = 0x200;
// The groups, in naming order.
inline constexpr std::uint32_t kCtrl = 0x003;
inline constexpr std::uint32_t kAlt = 0x00C;
inline constexpr std::uint32_t kShift = 0x030;
inline constexpr std::uint32_t kWin = 0x0C0;
inline constexpr std::uint32_t kCtrlWin = kCtrl | kWin;  // 195, the trigger at start

inline constexpr std::size_t kTriggerSlots = 8;

// Windows virtual-key codes that the hooks report.
namespace vk {
inline constexpr std::uint32_t shift = 0x10, control = 0x11, menu = 0x12;
inline constexpr std::uint32_t lwin = 0x5B, rwin = 0x5C;
inline constexpr std::uint32_t lshift = 0xA0, rshift = 0xA1, lcontrol = 0xA2, rcontrol = 0xA3, lmenu = 0xA4,
                               rmenu = 0xA5;
inline constexpr std::uint32_t menu_mask = 0xE8;  // unassigned: the key of the menu mask
}  // namespace vk

// The mask bit of a modifier virtual key (0 for any other key).
std::uint32_t modifier_bit(std::uint32_t virtual_key);
bool is_modifier_key(std::uint32_t virtual_key);

// A chord holds under a mask when every group the chord names has one of the chord's own bits of that
// group in the mask, and fn is in the mask when the chord has fn.
bool chord_holds(std::uint32_t chord, std::uint32_t mask);

// The mask itself when exactly one bit is set; else each touched group widened to the whole group, fn
// kept, other bits dropped.
std::uint32_t normal_form(std::uint32_t mask);

// "right-ctrl", "right-alt", "right-win" for the single right keys; else the touched groups joined by "-"
// in the order ctrl, alt (or opt), shift, win (or cmd), fn.
std::string trigger_key_name(std::uint32_t mask, bool windows_words = true);

// Why a mask is not a trigger: "altgr" or "alone"; nothing when it is one.
std::optional<std::string> trigger_refusal(std::uint32_t mask);

struct ParsedTrigger {
    bool valid = false;
    std::uint32_t mask = 0;
};
ParsedTrigger parse_trigger_name(std::string_view name);

// The name of a combination refused while choosing (the held mask of a letter refusal).
std::string refused_combination_name(std::uint32_t held);

// The process-wide trigger configuration. Each slot is written on its own; a reader takes a snapshot.
struct TriggerSettings {
    std::array<std::atomic<std::uint32_t>, kTriggerSlots> slots{};
    std::atomic<std::uint64_t> buttons{0};
    std::atomic<bool> choosing{false};
    TriggerSettings();
};
TriggerSettings& trigger_settings();

struct TriggerSnapshot {
    std::array<std::uint32_t, kTriggerSlots> chords{};
    std::uint64_t buttons = 0;
    bool choosing = false;
};
TriggerSnapshot snapshot(const TriggerSettings& s);

// The body of dictate_triggers.
void apply_trigger_keys(TriggerSettings& s, bool fn_on, const std::vector<std::uint64_t>& mice,
                        const std::vector<std::string>& shortcuts);

// What a collected choice announces: the event name and its JSON payload. An accepted choice clears
// the choosing flag.
struct Announcement {
    std::string event;
    std::string payload;
};
Announcement announce_trigger_choice(TriggerSettings& s, std::uint32_t mask);

}  // namespace mivo::dictation::triggers
