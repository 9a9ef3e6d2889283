// The run summary of a stopped recording, from the finished file's figures, the session's
// accounting, the microphone's levels and the machine readings.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "capture/mix/mixer.hpp"
#include "capture/session/recording_session.hpp"
#include "capture/session/track_levels.hpp"
#include "core/records/run_summary.hpp"

namespace mivo::capture::plugin {

struct SummaryInputs {
    const mix::RunFigures& figures;
    const RecordingSession& session;
    LevelSnapshot mic_levels;
    bool sys_heard = false;
    double wall_clock_sec = 0.0;
    std::string source = "system";
    bool microphone = false;
    bool system = false;
    // Writing the file failed on the way (the latest text and how many writes failed).
    std::optional<std::string> write_failure{};
    std::uint64_t write_failures = 0;
    std::string os{};
    std::string outputs{};
};

records::Summary build_run_summary(const SummaryInputs& in);

}  // namespace mivo::capture::plugin
