// Keeps one half in step with what the mixer has already written: audio that arrives behind the
// written position is counted as late, and a half that stays wholly late for 2 s is moved forward.
#pragma once
#include <cstdint>
#include <optional>

namespace mivo::mix {

struct Placement {
    std::optional<std::uint64_t> move;  // allowance to hand to the track after a move forward
    std::uint64_t shift = 0;            // frames added to the half's clock positions since the last re-anchor
    std::uint64_t late_run = 0;         // frames of consecutive packets wholly behind the written position
    std::uint64_t late = 0;             // frames of this half's audio that arrived behind the written position
    std::uint64_t pending = 0;          // frames by which the last on-time packet ended before the other half's end
    std::uint32_t moves = 0;
};

struct Placed {
    std::uint64_t position = 0;
    bool moved = false;
};

// p: the packet's position by its clock; n: its length; written: the mixer's written position;
// other_end: the other half's track end.
Placed place_against_written(Placement& pl, std::uint64_t p, std::uint64_t n, std::uint64_t written,
                             std::uint64_t other_end);

}  // namespace mivo::mix
