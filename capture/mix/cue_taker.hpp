// A recording's link to the cues the program plays: the cues told on the board are placed on the
// meeting's half's time line and taken out of it before that half is mixed.
#pragma once
#include <memory>
#include <utility>

#include "capture/mix/cue_board.hpp"
#include "capture/mix/cue_canceller.hpp"

namespace mivo::mix {

struct Mixer;

class CueTaker {
public:
    explicit CueTaker(std::shared_ptr<CueBoard> board) : board_(std::move(board)) {}
    CueBoard& board() { return *board_; }
    CueCanceller& canceller() { return canceller_; }

private:
    std::shared_ptr<CueBoard> board_;
    CueCanceller canceller_;
};

// After the meeting's half stored a packet (the mixer lock held): places the newly told cues and
// takes out each whose search window has wholly arrived and is not yet mixed.
void take_cues_out(Mixer& m);

}  // namespace mivo::mix
