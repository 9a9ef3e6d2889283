// The three clock readings a last-words note and the explanation of a run's end use:
// now (wall clock, Unix seconds with fraction, 0 before 1970), uptime (seconds since boot, sleep
// included: the boot clock) and awake (seconds since boot without sleep: the awake clock).
#pragma once
#include <optional>

#include "core/runtime/clock.hpp"

namespace mivo::lastwords {

struct MachineNow {
    double now = 0;
    double uptime = 0;
    std::optional<double> awake;
};

MachineNow read_machine_now(const Clock& clock);
// Unix seconds with fraction from the clock's wall time; 0 before 1970.
double wall_secs(const Clock& clock);

}  // namespace mivo::lastwords
