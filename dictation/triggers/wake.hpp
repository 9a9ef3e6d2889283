// Wake words on a platform without a wake-phrase detector: the setting is kept, the listener is always
// "unsupported", and the clips of failed wake requests (kept by the wake-word stream task, at most 4,
// oldest pushed out) can be played back.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/dictation_events.hpp"
#include "core/runtime/guarded.hpp"
#include "dictation/engine/host.hpp"
#include "dictation/engine/wake_task.hpp"

namespace mivo::dictation::triggers {

class WakeWords {
public:
    // The answer of wake_status: "off" while the user has wake words off, else the stored status.
    records::WakeStatus status();
    // The body of wake_set: stores the flags, settles the status at "unsupported" (emitting
    // "wake-status" only when it changes) and answers it.
    records::WakeStatus set(DictationHost& host, bool on, bool practice);
    bool on() const { return on_.load(); }
    bool practice() const { return practice_.load(); }

private:
    std::atomic<bool> on_{false};
    std::atomic<bool> practice_{false};
    Guarded<records::WakeStatus> status_;
};

// 16 kHz mono 16-bit PCM as a WAV file (a 44-byte header, then the samples).
std::vector<std::uint8_t> pcm16k_as_wav(const std::vector<std::uint8_t>& pcm);

}  // namespace mivo::dictation::triggers
