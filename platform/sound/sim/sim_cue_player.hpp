// The simulated cue player: keeps what it was asked to play, in order.
#pragma once
#include <mutex>
#include <vector>

#include "platform/sound/cue_player.hpp"

namespace mivo::sound {

class SimCuePlayer final : public CuePlayer {
public:
    void play(std::span<const std::uint8_t> wav) override {
        std::lock_guard lk(lock_);
        played_.push_back(wav);
    }
    std::vector<std::span<const std::uint8_t>> played() const {
        std::lock_guard lk(lock_);
        return played_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::span<const std::uint8_t>> played_;
};

}  // namespace mivo::sound
