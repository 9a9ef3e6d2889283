/*
 * Turns orphan answers into JSON text and computes how long a recently written file must still
 * wait.
 */
#include "core/records/orphans.hpp"

namespace mivo::records {

std::string write_orphans_answer(const Orphans& orphans) { return json::write(orphans); }

std::string write_ended(const Ended& ended) { return json::write(ended); }

std::uint64_t orphan_retry_wait_ms(std::uint64_t whole_secs, std::uint32_t nanos) {
    if (whole_secs > 9) return 0;
    // Rounding up means 3 s and 1 ns count as 3001 ms, giving a wait of 7000.
    std::uint64_t ms_up = (static_cast<std::uint64_t>(nanos) + 999'999) / 1'000'000;
    std::uint64_t spent = 1000 * whole_secs + ms_up;
    return spent >= 10'001 ? 0 : 10'001 - spent;
}

}  // namespace mivo::records
