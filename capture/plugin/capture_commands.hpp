// The fifteen commands the pages call as "plugin:capture|<name>": their entries in the program's
// command table and their bodies. They take the one road of every command: the gate, the
// dispatcher, the table's reading of their arguments by name, and a run on the command pool, or
// on the blocking pool for those that open or close devices and files, scan the recordings
// folder or wait for the day's last verdicts.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "capture/allday/day_worker.hpp"
#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/meters.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::capture::plugin {

// The answer of the all-day commands where no all-day service is given.
inline constexpr std::string_view kAllDayMissing = "all-day capture is not part of this build";

// The fifteen, with the facility "capture".
shell::CommandList capture_command_list();

struct CaptureCommandParts {
    std::shared_ptr<CaptureState> state;
    std::shared_ptr<Meters> meters;
    std::shared_ptr<allday::DayService> days;  // none: the all-day commands answer kAllDayMissing
};

// Registers the fifteen bodies; `state` and `meters` must be given.
Status register_capture_commands(shell::CommandRegistry& registry, CaptureCommandParts parts);

}  // namespace mivo::capture::plugin
