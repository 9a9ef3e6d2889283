// Texts for what audio devices announce (a device started or stopped, changed its sample rate,
// went away, ...), as the recent-events report of a stall line shows them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::capture {

// Who announced: index into the role names.
enum class DeviceRole : std::uint8_t {
    recording_device = 0,
    output_device = 1,
    microphone = 2,
    microphone_and_output = 3,
    tap = 4,
    machine = 5,
};

// One line of the report, newest first.
struct DeviceEventItem {
    std::uint64_t age_ms = 0;     // between the event and the report
    std::uint32_t code = 0;       // four-character code, first character in the top byte
    std::uint8_t role = 0;        // DeviceRole index
    std::uint32_t repeats = 1;    // events with the same role and code this item stands for
};

// Builds a four-character code from its text ("nsrt").
constexpr std::uint32_t four_cc(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// What the code means; "said something" for a code not in the vocabulary.
std::string device_event_text(std::uint32_t code);

// The code's four bytes, most significant first; a byte outside 32..126 shows as ".".
std::string four_char_code(std::uint32_t code);

// The role's name; an index past the table gives the machine's name.
std::string device_role_name(std::uint8_t role);

// Appends one line per item, in the items' order.
void device_event_lines(const std::vector<DeviceEventItem>& items, std::vector<std::string>& out);

}  // namespace mivo::capture
