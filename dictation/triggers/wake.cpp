/*
 * Keeps the wake-word switches and answers their status, and wraps recorded clips as WAV data.
 */
#include "dictation/triggers/wake.hpp"

#include "core/json/record.hpp"
#include "platform/sound/cue_player.hpp"

namespace mivo::dictation::triggers {

records::WakeStatus WakeWords::status() {
    if (!on_.load()) return records::wake_off();
    return *status_.lock();
}

records::WakeStatus WakeWords::set(DictationHost& host, bool on, bool practice) {
    on_.store(on);
    // Practice counts only while wake words are on, so switching them off clears it too.
    practice_.store(on && practice);
    {
        auto g = status_.lock();
        // Repeated calls find the status settled and emit nothing.
        if (*g != records::wake_unsupported()) {
            *g = records::wake_unsupported();
            host.emit_record("wake-status", *g);
        }
    }
    return *status_.lock();
}

std::vector<std::uint8_t> pcm16k_as_wav(const std::vector<std::uint8_t>& pcm) { return sound::pcm16_wav(1, 16000, pcm); }

}  // namespace mivo::dictation::triggers
