// What travels from a press to its speech-to-text stream: the speech feed of one dictation, with its
// audio chunks and control marks, and the tally of what the microphone delivered.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dictation/engine/channel.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::dictation {

struct FeedMessage {
    enum class Kind { audio = 0, finish = 1, abandon = 2, mic_failed = 3 };
    Kind kind = Kind::audio;
    std::vector<std::uint8_t> audio;  // audio: 16-bit little-endian mono PCM at 16 kHz
    bool silent = false;              // finish
    std::uint64_t released_at = 0;    // finish: Unix milliseconds of the release
    Nanos release_instant{0};         // finish: awake time of the release
    std::string text;                 // mic_failed

    static FeedMessage chunk(std::vector<std::uint8_t> bytes) {
        FeedMessage m;
        m.audio = std::move(bytes);
        return m;
    }
    static FeedMessage finish(bool silent, std::uint64_t released_at, Nanos at) {
        FeedMessage m;
        m.kind = Kind::finish;
        m.silent = silent;
        m.released_at = released_at;
        m.release_instant = at;
        return m;
    }
    static FeedMessage abandon() {
        FeedMessage m;
        m.kind = Kind::abandon;
        return m;
    }
    static FeedMessage mic_failed(std::string text) {
        FeedMessage m;
        m.kind = Kind::mic_failed;
        m.text = std::move(text);
        return m;
    }
};

using FeedSender = Sender<FeedMessage>;
using FeedReceiver = Receiver<FeedMessage>;

// What the microphone delivered to one press.
struct ChunkTally {
    std::atomic<std::uint64_t> chunks{0};
    std::atomic<bool> heard{false};
    // Chunks came, and every one of them was digital silence.
    bool silent() const { return chunks.load() > 0 && !heard.load(); }
};

}  // namespace mivo::dictation
