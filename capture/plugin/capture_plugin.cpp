/*
 * Builds the capture's shared states where the caller gave none, and hands the shell a setup step
 * that publishes them and starts the background work. The recorder state is made first because the
 * all-day service is built over it. The free functions at the end look that state up in the app
 * and pass the call on.
 */
#include "capture/plugin/capture_plugin.hpp"

#include "capture/allday/child_scanner.hpp"
#include "capture/lastwords/last_words.hpp"
#include "capture/plugin/day_link.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/plugin/watchdog.hpp"
#include "core/runtime/log.hpp"

namespace mivo::capture::plugin {

// The clock is lent by plain pointer and must outlive the service.
std::shared_ptr<allday::DayService> make_day_service(const std::shared_ptr<CaptureState>& state) {
    auto service = std::make_shared<allday::DayService>();
    service->days.env.clock = &state->clock();
    service->days.scanner = std::make_shared<allday::ChildScanner>(state->clock());
    service->capture = std::make_shared<PluginDayCapture>(state);
    service->recordings_dir = state->env.recordings_dir;
    return service;
}

CapturePlugin::CapturePlugin(CapturePluginParts parts) : parts_(std::move(parts)) {
    if (!parts_.state) parts_.state = std::make_shared<CaptureState>(default_capture_env(parts_.sound));
    if (!parts_.meters) parts_.meters = std::make_shared<Meters>(default_meter_opener(parts_.sound));
    // Must follow the creation of the state, which make_day_service dereferences.
    if (!parts_.days) parts_.days = make_day_service(parts_.state);
}

shell::Plugin CapturePlugin::plugin() {
    shell::Plugin p;
    p.name = "capture";
    // The setup step owns its own copy of the shared pointers, so it does not need this
    // CapturePlugin to exist when the shell runs it.
    auto parts = parts_;
    p.setup = [parts](shell::App& app) -> Status {
        app.manage(parts.state);
        app.manage(parts.meters);
        app.manage(parts.days);
        if (parts.start_watchdog) start_capture_watchdog(parts.state);
        if (parts.start_day_worker) {
            // The thread is detached, so nobody joins it. A failed start is logged and setup still
            // succeeds, leaving recording by hand available.
            if (auto worker = allday::start_day_worker(parts.days))
                worker->detach();
            else
                log_warning("allday", "the all-day worker could not start: " + worker.error());
        }
        if (parts.start_last_words) lastwords::start_last_words_once();
        return {};
    };
    return p;
}

bool capture_is_active(shell::App& app) { return capture_is_active(app.state<CaptureState>()); }

void stop_capture_from_tray(shell::App& app) { stop_capture_from_tray(app.state<CaptureState>()); }

Result<std::filesystem::path> recordings_dir(shell::App& app) { return app.state<CaptureState>().env.recordings_dir(); }

}  // namespace mivo::capture::plugin
