// The shell plugin "capture": its setup step registers the managed states CaptureState, Meters and
// the all-day service and starts the capture watchdog, the all-day worker and the last-words
// machinery. The fifteen commands the pages call as "plugin:capture|<name>" are no part of the
// plugin: they are in the program's command table (capture_commands.hpp), over the same states.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/allday/day_worker.hpp"
#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/meters.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"

namespace mivo::capture::plugin {

struct CapturePluginParts {
    // The audio layer of the state and the meters made here (the program's start hands in the one
    // it chose).
    std::shared_ptr<mivo::audio::Backend> sound = mivo::audio::no_backend();
    std::shared_ptr<CaptureState> state;  // made when absent
    std::shared_ptr<Meters> meters;       // made when absent
    std::shared_ptr<allday::DayService> days;  // made over `state` when absent
    bool start_watchdog = true;
    bool start_last_words = true;
    bool start_day_worker = true;
};

// The all-day service over a capture state: its recorder, the speech-scan child of this executable,
// and the state's clock and recordings folder.
std::shared_ptr<allday::DayService> make_day_service(const std::shared_ptr<CaptureState>& state);

class CapturePlugin {
public:
    explicit CapturePlugin(CapturePluginParts parts = {});
    shell::Plugin plugin();
    const std::shared_ptr<CaptureState>& state() const { return parts_.state; }
    const std::shared_ptr<Meters>& meters() const { return parts_.meters; }
    const std::shared_ptr<allday::DayService>& days() const { return parts_.days; }

private:
    CapturePluginParts parts_;
};

// The capture plugin's three operations as the rest of the program reaches them.
bool capture_is_active(shell::App& app);
void stop_capture_from_tray(shell::App& app);
Result<std::filesystem::path> recordings_dir(shell::App& app);

}  // namespace mivo::capture::plugin
