// A recording's list of device announcements (a device started or stopped, changed its rate, went
// away…) and the report of the recent ones that a stall line quotes. Codes are four-character codes
// with the first character in the most significant byte; roles index the role table below.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::capture {

inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// Roles: 0 the recording's device, 1 the output device, 2 the microphone, 3 the microphone that is
// also the output device, 4 the tap, 5 the machine.
std::string_view device_role_name(std::uint8_t role);
// What the device did, for a code ("said something" for a code outside the vocabulary).
std::string_view device_event_text(std::uint32_t code);
// The code's four bytes from the most significant down; a byte outside 32..126 shows as ".".
std::string four_char_code(std::uint32_t code);

struct DeviceEvent {
    std::uint64_t stamp = 0;  // capture-clock milliseconds
    std::uint32_t code = 0;
    std::uint8_t role = 0;
};

// One line of a report, newest first.
struct DeviceEventItem {
    std::uint64_t age_ms = 0;
    std::uint32_t code = 0;
    std::uint8_t role = 0;
    std::uint32_t repeats = 1;
};

// Appends one line per item: "<role> <text> (<tag>)[ ×<repeats>] <age>s before".
void device_event_lines(std::span<const DeviceEventItem> items, std::vector<std::string>& out);

class DeviceEventList {
public:
    static constexpr std::size_t kCapacity = 64;

    // Capture-clock milliseconds of the newest event; 0 when none came.
    std::uint64_t last_event_ms() const { return last_event_ms_.load(std::memory_order_acquire); }
    // Keeps the event (dropping the oldest beyond 64) and moves last_event_ms.
    void record(const DeviceEvent& event);

    // The recent events: walking from the newest, stops at the first older than 30 s; events of a
    // (role, code) already taken add to its repeats; at most six items. Lines joined with "; ".
    std::string report(std::uint64_t now_ms) const;

private:
    std::atomic<std::uint64_t> last_event_ms_{0};
    mutable std::mutex lock_;
    std::deque<DeviceEvent> events_;
};

// One list per recording, shared by the status answer and the watchdog.
std::shared_ptr<DeviceEventList> new_device_event_list();

// The report at the capture clock's present reading.
std::string device_events_report(const DeviceEventList& list);
std::string device_events_report(const DeviceEventList& list, std::uint64_t now_ms);

}  // namespace mivo::capture
