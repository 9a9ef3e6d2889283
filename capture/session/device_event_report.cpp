/*
 * Turns recorded device events into readable lines by looking up the role and the code in fixed
 * tables and adding the repeat count and the age. Role 4, code "nsrt", 3 repeats and 1500 ms give
 * "the tap changed its sample rate (nsrt) ×3 1.50s before". Unknown codes and roles get fallback
 * words, so every item yields a line.
 */
#include "capture/session/device_event_report.hpp"

#include <array>
#include <string_view>

#include "capture/session/fixed_decimals.hpp"

namespace mivo::capture {

namespace {

struct Meaning {
    std::uint32_t code;
    std::string_view text;
};

// Each text is a verb phrase that follows a role name. four_cc takes exactly four characters, so
// "dIn " needs its trailing space.
constexpr std::array<Meaning, 18> kVocabulary = {{
    {four_cc("goin"), "started or stopped running"},
    {four_cc("gone"), "started or stopped being used elsewhere"},
    {four_cc("stpd"), "stopped abnormally"},
    {four_cc("stm#"), "changed its streams"},
    {four_cc("slay"), "changed its channels"},
    {four_cc("ssrc"), "changed its data source"},
    {four_cc("livn"), "went away or came back"},
    {four_cc("ltnc"), "changed its latency"},
    {four_cc("nsrt"), "changed its sample rate"},
    {four_cc("diff"), "was reconfigured"},
    {four_cc("dOut"), "changed its default output"},
    {four_cc("dIn "), "changed its default input"},
    {four_cc("over"), "overloaded"},
    {four_cc("fsiz"), "changed its buffer size"},
    {four_cc("volm"), "moved its volume"},
    {four_cc("mute"), "moved its mute"},
    {four_cc("tfmt"), "changed its format"},
    {four_cc("prs#"), "changed its list of audio apps"},
}};

// Indexed by the DeviceRole value, so the order must match that enum; the last entry also serves
// out-of-range roles.
constexpr std::array<std::string_view, 6> kRoles = {
    "the recording's device",
    "the output device",
    "the microphone",
    "the microphone, which is also the output device,",
    "the tap",
    "the machine",
};

}  // namespace

std::string device_event_text(std::uint32_t code) {
    for (const auto& m : kVocabulary) {
        if (m.code == code) return std::string(m.text);
    }
    return "said something";
}

std::string four_char_code(std::uint32_t code) {
    std::string out(4, '.');
    for (int i = 0; i < 4; ++i) {
        // Shifts of 24, 16, 8 and 0 take the bytes from the top down; unprintable ones keep the
        // dot set above.
        const auto byte = static_cast<unsigned>((code >> (24 - 8 * i)) & 0xFFu);
        if (byte >= 32 && byte <= 126) out[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return out;
}

std::string device_role_name(std::uint8_t role) {
    return std::string(role < kRoles.size() ? kRoles[role] : kRoles.back());
}

void device_event_lines(const std::vector<DeviceEventItem>& items, std::vector<std::string>& out) {
    for (const auto& item : items) {
        std::string line = device_role_name(item.role);
        line += ' ';
        line += device_event_text(item.code);
        line += " (";
        line += four_char_code(item.code);
        line += ')';
        // A single event shows no count.
        if (item.repeats >= 2) {
            line += " \u00d7";
            line += std::to_string(item.repeats);
        }
        line += ' ';
        line += fixed_decimals(static_cast<double>(item.age_ms) / 1000.0, 2);
        line += "s before";
        out.push_back(std::move(line));
    }
}

}  // namespace mivo::capture
