/*
 * Turns a packet's clock position into its place on the time line by adding the half's shift,
 * which grows once a long enough run of packets came wholly late; until then late packets keep
 * their place and are counted.
 */
#include "capture/mix/placement.hpp"

#include <algorithm>
#include <string>

#include "capture/session/capture_log.hpp"
#include "capture/session/fixed_decimals.hpp"

namespace mivo::mix {

Placed place_against_written(Placement& pl, std::uint64_t p, std::uint64_t n, std::uint64_t written,
                             std::uint64_t other_end) {
    const std::uint64_t P = p + pl.shift;
    if (P + n > written) {
        if (written > P) pl.late += written - P;
        pl.late_run = 0;
        pl.pending = other_end > P + n ? other_end - (P + n) : 0;
        return {P, false};
    }
    if (pl.late_run < 96'000) {
        pl.late += n;
        pl.late_run += n;
        return {P, false};
    }
    // Q is never below written, which is at least P + n here, so Q - P cannot wrap: n 480, written
    // 100000 and other_end 150000 give Q 149520.
    const std::uint64_t Q = std::max(other_end > n ? other_end - n : 0, written);
    pl.shift += Q - P;
    pl.move = pl.pending;
    pl.late_run = 0;
    ++pl.moves;
    capture::capture_log(LogLevel::info, "a half was heard and placed " + capture::fixed_decimals(static_cast<double>(written - P) / 48000.0, 1) +
             "s behind what was written; moved " + capture::fixed_decimals(static_cast<double>(Q - P) / 48000.0, 1) + "s forward");
    return {Q, true};
}

}  // namespace mivo::mix
