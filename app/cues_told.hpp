// The cue player the program plays its cues through: each cue is told to the capture (its samples
// and the boot-time instant it was handed over) before it is played, so that a recording can take
// it out of the meeting's half, whose output plays it too.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "capture/mix/cue_board.hpp"
#include "core/runtime/clock.hpp"
#include "platform/sound/cue_player.hpp"

namespace mivo::app {

class CuesToldToCapture final : public sound::CuePlayer {
public:
    CuesToldToCapture(std::shared_ptr<sound::CuePlayer> player, std::shared_ptr<mix::CueBoard> board, Clock& clock)
        : player_(std::move(player)), board_(std::move(board)), clock_(clock) {}
    void play(std::span<const std::uint8_t> wav) override;

private:
    std::shared_ptr<sound::CuePlayer> player_;
    std::shared_ptr<mix::CueBoard> board_;
    Clock& clock_;
    std::mutex lock_;
    // The cues' samples, read once per image (the images live as long as the process).
    std::map<const std::uint8_t*, std::shared_ptr<const mix::CueSamples>> samples_;
};

}  // namespace mivo::app
