#include "dictation/triggers/wake.hpp"

#include <deque>
#include <mutex>

#include "core/json/record.hpp"

namespace mivo::dictation::triggers {
namespace {

struct Clips {
    std::mutex m;
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list;
};
Clips& clips() {
    static Clips c;
    return c;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

records::WakeStatus WakeWords::status() {
    if (!on_.load()) return records::wake_off();
    return *status_.lock();
}

records::WakeStatus WakeWords::set(DictationHost& host, bool on, bool practice) {
    on_.store(on);
    practice_.store(on && practice);
    {
        auto g = status_.lock();
        if (*g != records::wake_unsupported()) {
            *g = records::wake_unsupported();
            host.emit_record("wake-status", *g);
        }
    }
    return *status_.lock();
}

void keep_wake_clip(std::uint64_t id, std::vector<std::uint8_t> audio) {
    auto& c = clips();
    std::lock_guard g(c.m);
    c.list.emplace_back(id, std::move(audio));
    while (c.list.size() > kWakeClipsKept) c.list.pop_front();
}

std::optional<std::vector<std::uint8_t>> take_wake_clip(std::uint64_t id) {
    auto& c = clips();
    std::lock_guard g(c.m);
    for (auto it = c.list.begin(); it != c.list.end(); ++it) {
        if (it->first != id) continue;
        auto audio = std::move(it->second);
        c.list.erase(it);
        return audio;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> pcm16k_as_wav(const std::vector<std::uint8_t>& pcm) {
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(pcm.size(), 0xFFFFFFFFu - 36));
    std::vector<std::uint8_t> out;
    out.reserve(44 + size);
    for (char ch : std::string_view("RIFF")) out.push_back(static_cast<std::uint8_t>(ch));
    put32(out, 36 + size);
    for (char ch : std::string_view("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(ch));
    put32(out, 16);
    put16(out, 1);          // PCM
    put16(out, 1);          // mono
    put32(out, 16000);      // rate
    put32(out, 16000 * 2);  // bytes per second
    put16(out, 2);          // block
    put16(out, 16);         // bits
    for (char ch : std::string_view("data")) out.push_back(static_cast<std::uint8_t>(ch));
    put32(out, size);
    out.insert(out.end(), pcm.begin(), pcm.begin() + size);
    return out;
}

}  // namespace mivo::dictation::triggers
