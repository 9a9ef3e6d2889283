// The shell plugin "capture": its setup step registers the managed states CaptureState and Meters
// and starts the capture watchdog and the last-words machinery; its command handler answers the
// fifteen commands the pages call as "plugin:capture|<name>", each as one task, and leaves every
// other name to the shell (which answers it as a command that does not exist).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/meters.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"
#include "core/json/command_arg.hpp"

namespace mivo::capture::plugin {

// Runs one command body as a task; false when it cannot be run any more.
using TaskSpawner = std::function<bool(std::function<void()>)>;

struct CapturePluginParts {
    std::shared_ptr<CaptureState> state;  // made when absent
    std::shared_ptr<Meters> meters;       // made when absent
    TaskSpawner spawn;                    // a detached thread per call when absent
    bool start_watchdog = true;
    bool start_last_words = true;
};

// The fifteen names, in table order.
inline constexpr std::string_view kCaptureCommands[] = {
    "start_capture",  "stop_capture",     "pause_capture", "resume_capture", "capture_status",
    "list_sources",   "list_devices",     "choose_device", "mic_levels",     "orphan_recordings",
    "start_all_day",  "stop_all_day",     "all_day_status", "all_day_live",  "all_day_ack"};

// The text of the all-day commands until all-day capture is part of the program.
inline constexpr std::string_view kAllDayMissing = "all-day capture is not part of this build";

// Runs one capture command to its answer (JSON text) or failure text, on the calling thread.
Result<std::string> run_capture_command(CaptureState& state, Meters& meters, std::string_view name,
                                        const json::CallArgs& args);

// Whether the name is one of the fifteen.
bool is_capture_command(std::string_view name);

class CapturePlugin {
public:
    explicit CapturePlugin(CapturePluginParts parts = {});
    shell::Plugin plugin();
    const std::shared_ptr<CaptureState>& state() const { return parts_.state; }
    const std::shared_ptr<Meters>& meters() const { return parts_.meters; }

private:
    CapturePluginParts parts_;
};

// The capture plugin's three operations as the rest of the program reaches them.
bool capture_is_active(shell::App& app);
void stop_capture_from_tray(shell::App& app);
Result<std::filesystem::path> recordings_dir(shell::App& app);

}  // namespace mivo::capture::plugin
