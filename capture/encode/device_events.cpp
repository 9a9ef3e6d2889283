/*
 * Keeps a bounded history of device announcements and words its recent part as one line of text.
 * Recording appends under a lock and publishes the newest stamp in an atomic, which is read
 * without that lock. Reporting walks the same history back from its newest end, merges repeats
 * into items and words each from the role and code tables.
 */
#include "capture/encode/device_events.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "capture/encode/capture_clock.hpp"

namespace mivo::capture {
namespace {

// The position is the role number, so entries cannot be reordered; the last one also serves as the
// fallback for unknown roles.
constexpr std::array<std::string_view, 6> kRoles = {
    "the recording's device", "the output device", "the microphone",
    "the microphone, which is also the output device,", "the tap", "the machine",
};

// The stated size must match the entries: one too few would leave a pair with code 0 and an empty
// text, which an event with code 0 would then match.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 18> kTexts = {{
    {fourcc('g', 'o', 'i', 'n'), "started or stopped running"},
    {fourcc('g', 'o', 'n', 'e'), "started or stopped being used elsewhere"},
    {fourcc('s', 't', 'p', 'd'), "stopped abnormally"},
    {fourcc('s', 't', 'm', '#'), "changed its streams"},
    {fourcc('s', 'l', 'a', 'y'), "changed its channels"},
    {fourcc('s', 's', 'r', 'c'), "changed its data source"},
    {fourcc('l', 'i', 'v', 'n'), "went away or came back"},
    {fourcc('l', 't', 'n', 'c'), "changed its latency"},
    {fourcc('n', 's', 'r', 't'), "changed its sample rate"},
    {fourcc('d', 'i', 'f', 'f'), "was reconfigured"},
    {fourcc('d', 'O', 'u', 't'), "changed its default output"},
    {fourcc('d', 'I', 'n', ' '), "changed its default input"},
    {fourcc('o', 'v', 'e', 'r'), "overloaded"},
    {fourcc('f', 's', 'i', 'z'), "changed its buffer size"},
    {fourcc('v', 'o', 'l', 'm'), "moved its volume"},
    {fourcc('m', 'u', 't', 'e'), "moved its mute"},
    {fourcc('t', 'f', 'm', 't'), "changed its format"},
    {fourcc('p', 'r', 's', '#'), "changed its list of audio apps"},
}};

constexpr std::uint64_t kRecentMs = 30000;
constexpr std::size_t kMaxItems = 6;

}  // namespace

std::string_view device_role_name(std::uint8_t role) {
    // Roles come only from our own capture code; an index past the table is named like the machine.
    return role < kRoles.size() ? kRoles[role] : kRoles.back();
}

std::string_view device_event_text(std::uint32_t code) {
    for (const auto& [c, text] : kTexts)
        if (c == code) return text;
    return "said something";
}

std::string four_char_code(std::uint32_t code) {
    std::string tag;
    // The shifts 24, 16, 8 and 0 take the top byte first: 0x676F0A6E becomes "go.n".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        tag.push_back(byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '.');
    }
    return tag;
}

void device_event_lines(std::span<const DeviceEventItem> items, std::vector<std::string>& out) {
    for (const auto& item : items) {
        std::string line(device_role_name(item.role));
        line += ' ';
        line += device_event_text(item.code);
        line += " (" + four_char_code(item.code) + ")";
        if (item.repeats >= 2) line += " \u00D7" + std::to_string(item.repeats);
        char age[64];
        // An age of 1234 ms shows as 1.23s.
        std::snprintf(age, sizeof age, " %.2fs before", static_cast<double>(item.age_ms) / 1000.0);
        line += age;
        out.push_back(std::move(line));
    }
}

void DeviceEventList::record(const DeviceEvent& event) {
    std::lock_guard guard(lock_);
    if (events_.size() >= kCapacity) events_.pop_front();
    events_.push_back(event);
    // Stored while the lock is held, so that the stamp left here belongs to the event appended
    // last.
    last_event_ms_.store(event.stamp, std::memory_order_release);
}

std::string DeviceEventList::report(std::uint64_t now_ms) const {
    std::lock_guard guard(lock_);
    std::vector<DeviceEventItem> items;
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        const std::uint64_t age = now_ms > it->stamp ? now_ms - it->stamp : 0;
        // Ending the walk here relies on events being recorded in time order; an old stamp
        // appended late would hide the newer ones behind it.
        if (age > kRecentMs) break;
        bool merged = false;
        for (auto& item : items) {
            if (item.role == it->role && item.code == it->code) {
                // The item keeps the age of its newest event, which the walk met first: ages of 2,
                // 5 and 9 s become one item at 2 s with 3 repeats.
                ++item.repeats;
                merged = true;
                break;
            }
        }
        if (merged) continue;
        // A seventh distinct pair ends the walk, so still older repeats of the six are not
        // counted.
        if (items.size() >= kMaxItems) break;
        items.push_back({age, it->code, it->role, 1});
    }
    std::vector<std::string> lines;
    device_event_lines(items, lines);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "; ";
        text += lines[i];
    }
    return text;
}

std::shared_ptr<DeviceEventList> new_device_event_list() { return std::make_shared<DeviceEventList>(); }

std::string device_events_report(const DeviceEventList& list) { return list.report(capture_clock_ms()); }
std::string device_events_report(const DeviceEventList& list, std::uint64_t now_ms) { return list.report(now_ms); }

}  // namespace mivo::capture
