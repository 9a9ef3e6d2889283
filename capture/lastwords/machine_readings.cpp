/*
 * Turns the clock's integer readings into the floating-point seconds that notes store and the
 * end-of-run rules subtract from one another.
 */
#include "capture/lastwords/machine_readings.hpp"

#include <chrono>

namespace mivo::lastwords {

namespace {
double secs(Nanos d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

double wall_secs(const Clock& clock) {
    const std::int64_t ms = clock.wall_ms();
    if (ms < 0) return 0.0;
    return static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
}

MachineNow read_machine_now(const Clock& clock) {
    MachineNow m;
    m.now = wall_secs(clock);
    m.uptime = secs(clock.boot());
    const Nanos awake = clock.awake();
    // A negative awake reading leaves the field empty, and make_ended() then derives no sleep
    // time.
    if (awake >= Nanos::zero()) m.awake = secs(awake);
    return m;
}

}  // namespace mivo::lastwords
