// Cues through PulseAudio: one thread ("mivo-cues") plays the latest cue in 10 ms pieces; a newer
// cue drops what is still buffered of the older one and starts at once. The stream opens per cue
// and closes when the cue ends, so no audio device stays open between cues.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sound/cue_player.hpp"

namespace mivo::sound {

class PulseCuePlayer final : public CuePlayer {
public:
    PulseCuePlayer();
    ~PulseCuePlayer() override;
    void play(std::span<const std::uint8_t> wav) override;

private:
    void loop();
    std::mutex lock_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> next_;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    bool told_failure_ = false;
    std::thread thread_;
};

}  // namespace mivo::sound
