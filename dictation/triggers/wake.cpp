#include "dictation/triggers/wake.hpp"

#include "core/json/record.hpp"

namespace mivo::dictation::triggers {
namespace {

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
