// Where the program tells the capture of each cue it plays: the cue's samples and the instant it
// was handed to the sound server (seconds of boot time, the clock the halves' packets are placed
// by). Any thread may tell; the recording's mixer takes what was told under its own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/mix/cue_canceller.hpp"

namespace mivo::mix {

struct CuePlayed {
    std::shared_ptr<const CueSamples> cue;
    double at = 0.0;
};

class CueBoard {
public:
    void played(std::shared_ptr<const CueSamples> cue, double at) {
        if (!cue) return;
        std::lock_guard g(lock_);
        if (told_.size() == kCuesPending) told_.erase(told_.begin());
        told_.push_back(CuePlayed{std::move(cue), at});
    }
    std::vector<CuePlayed> take() {
        std::lock_guard g(lock_);
        return std::exchange(told_, {});
    }

private:
    std::mutex lock_;
    std::vector<CuePlayed> told_;
};

}  // namespace mivo::mix
