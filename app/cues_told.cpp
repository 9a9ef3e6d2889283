/*
 * Hands a cue's samples to the board, then the sound to the player.
 */
#include "app/cues_told.hpp"

#include <chrono>

namespace mivo::app {

void CuesToldToCapture::play(std::span<const std::uint8_t> wav) {
    std::shared_ptr<const mix::CueSamples> cue;
    {
        std::lock_guard g(lock_);
        auto& kept = samples_[wav.data()];
        if (!kept) kept = mix::cue_samples_of_wav(wav);
        cue = kept;
    }
    // A cue without samples is still played, only not told.
    if (cue) board_->played(cue, std::chrono::duration<double>(clock_.boot()).count());
    player_->play(wav);
}

}  // namespace mivo::app
