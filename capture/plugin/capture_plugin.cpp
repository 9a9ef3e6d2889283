#include "capture/plugin/capture_plugin.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "capture/allday/child_scanner.hpp"
#include "capture/lastwords/last_words.hpp"
#include "capture/plugin/day_link.hpp"
#include "capture/orphans/held_paths.hpp"
#include "capture/orphans/scan_orphans.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/plugin/watchdog.hpp"
#include "capture/audio/devices.hpp"
#include "capture/audio/meeting_apps.hpp"
#include "core/records/all_day_args.hpp"
#include "core/records/device_lists.hpp"
#include "core/records/live_status.hpp"
#include "core/records/orphans.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/records/small_records.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "platform/shell/command.hpp"

namespace mivo::capture::plugin {
namespace {

Result<std::string> orphan_recordings(CaptureState& state) {
    auto folder = state.env.recordings_dir();
    if (!folder) return fail(folder.error());
    std::optional<std::string> open_path;
    {
        auto g = state.recorder.lock();
        if (g.poisoned()) return fail("capture state lock was poisoned");
        if (g->has_value()) open_path = (*g)->path;
    }
    const auto skip = orphans::orphan_skip_list(open_path, orphans::held_snapshot());
    const std::int64_t ms = state.clock().wall_ms();
    const std::int64_t sec = ms >= 0 ? ms / 1000 : 0;
    const auto nanos = static_cast<std::uint32_t>(ms >= 0 ? (ms % 1000) * 1'000'000 : 0);
    // The scan reads files and may take a while; the command runs on the blocking pool.
    auto found = orphans::scan_orphans(*folder, skip, sec, nanos);
    if (!found) return fail(found.error());
    return records::write_orphans_answer(*found);
}

}  // namespace

bool capture_command_blocks(std::string_view name) {
    // Stopping a day waits for the worker to judge the last pieces (minutes at worst).
    return name == "start_capture" || name == "stop_capture" || name == "orphan_recordings" || name == "stop_all_day";
}

bool is_capture_command(std::string_view name) {
    return std::find(std::begin(kCaptureCommands), std::end(kCaptureCommands), name) != std::end(kCaptureCommands);
}

Result<std::string> run_capture_command(CaptureState& state, Meters& meters, std::string_view name,
                                        const json::CallArgs& args, allday::DayService* days) {
    if (name == "start_capture") {
        auto req = records::read_command_arg_start_request(args);
        if (!req) return fail(req.error());
        auto started = start_recording(state, *req);
        if (!started) return fail(started.error());
        return records::write_start_capture_answer(*started);
    }
    if (name == "stop_capture") {
        auto summary = stop_recording(state);
        if (!summary) return fail(summary.error());
        return records::write_capture_summary(std::move(*summary));
    }
    if (name == "pause_capture" || name == "resume_capture") {
        auto st = name == "pause_capture" ? pause_recording(state) : resume_recording(state);
        if (!st) return fail(st.error());
        return std::string("null");
    }
    if (name == "capture_status") return records::write_capture_live_status(capture_status(state));
    if (name == "list_sources") {
        auto sources = audio::list_sources_body();
        if (!sources) return fail(audio::capture_error_text(sources.error().error));
        return records::write_sources(*sources);
    }
    if (name == "list_devices") {
        auto lists = audio::list_devices_body();
        if (!lists) return fail(lists.error());
        return records::write_device_lists(*lists);
    }
    if (name == "choose_device") {
        auto which = json::read_command_arg<std::string>(name, "which", args);
        if (!which) return fail(which.error());
        auto uid = json::read_command_arg_optional<std::string>(name, "uid", args);
        if (!uid) return fail(uid.error());
        auto taken = choose_device(state, *which, *uid);
        if (!taken) return fail(taken.error());
        return std::string(*taken ? "true" : "false");
    }
    if (name == "mic_levels") {
        auto uids = json::read_command_arg<std::vector<std::string>>(name, "uids", args);
        if (!uids) return fail(uids.error());
        return records::write_mic_levels_answer(meters.measure(*uids));
    }
    if (name == "orphan_recordings") return orphan_recordings(state);
    if (days) {
        if (name == "start_all_day") return allday::start_all_day(*days, args);
        if (name == "stop_all_day") return allday::stop_all_day(*days, args);
        if (name == "all_day_status") return allday::all_day_status(*days);
        if (name == "all_day_live") return allday::all_day_live(*days);
        if (name == "all_day_ack") return allday::all_day_ack(*days, args);
    }
    // Without the service the arguments are still read as the commands read them.
    if (name == "start_all_day") {
        if (auto a = records::read_command_arg_start_day(args); !a) return fail(a.error());
        return fail(std::string(kAllDayMissing));
    }
    if (name == "stop_all_day") {
        if (auto a = records::read_command_arg_stop_day(args); !a) return fail(a.error());
        return fail(std::string(kAllDayMissing));
    }
    if (name == "all_day_ack") {
        if (auto a = records::read_command_arg_ack_day(args); !a) return fail(a.error());
        return fail(std::string(kAllDayMissing));
    }
    if (name == "all_day_status" || name == "all_day_live") return fail(std::string(kAllDayMissing));
    return fail("command " + std::string(name) + " not found");
}

std::shared_ptr<allday::DayService> make_day_service(const std::shared_ptr<CaptureState>& state) {
    auto service = std::make_shared<allday::DayService>();
    service->days.env.clock = &state->clock();
    service->days.scanner = std::make_shared<allday::ChildScanner>(state->clock());
    service->capture = std::make_shared<PluginDayCapture>(state);
    service->recordings_dir = state->env.recordings_dir;
    return service;
}

CapturePlugin::CapturePlugin(CapturePluginParts parts) : parts_(std::move(parts)) {
    if (!parts_.state) parts_.state = std::make_shared<CaptureState>();
    if (!parts_.meters) parts_.meters = std::make_shared<Meters>();
    if (!parts_.days) parts_.days = make_day_service(parts_.state);
    if (!parts_.spawn)
        parts_.spawn = [](std::function<void()> task) {
            auto t = try_spawn_named("mivo-capture-task", std::move(task));
            if (!t) return false;
            t->detach();
            return true;
        };
    if (!parts_.spawn_blocking)
        parts_.spawn_blocking = [](std::function<void()> task) { return blocking_pool().submit(std::move(task)); };
}

shell::Plugin CapturePlugin::plugin() {
    shell::Plugin p;
    p.name = "capture";
    auto parts = parts_;
    p.setup = [parts](shell::App& app) -> Status {
        app.manage(parts.state);
        app.manage(parts.meters);
        app.manage(parts.days);
        if (parts.start_watchdog) start_capture_watchdog(parts.state);
        if (parts.start_day_worker) {
            if (auto worker = allday::start_day_worker(parts.days))
                worker->detach();
            else
                log_warning("allday", "the all-day worker could not start: " + worker.error());
        }
        if (parts.start_last_words) lastwords::start_last_words_once();
        return {};
    };
    p.commands = [parts](shell::App&, shell::CommandCall& call) -> bool {
        const std::string name = shell::split_facility_command(call.command).command;
        if (!is_capture_command(name)) return false;
        json::CallArgs args;
        if (const auto* bytes = call.raw_args())
            args = json::CallArgs(*bytes);
        else if (const auto* j = call.json_args())
            args = json::CallArgs(*j);
        shell::Responder responder = call.responder;
        auto state = parts.state;
        auto meters = parts.meters;
        auto days = parts.days;
        auto body = [state, meters, days, name, args = std::move(args), responder] {
            Result<std::string> answer = fail("");
            try {
                answer = run_capture_command(*state, *meters, name, args, days.get());
            } catch (const std::exception& e) {
                answer = fail(shell::command_threw(name, e.what()));
            } catch (...) {
                answer = fail(shell::command_threw(name, ""));
            }
            if (!answer) {
                responder.fail(answer.error());
                return;
            }
            responder.ok_text(std::move(*answer));  // the record's own text: its keys stay in order
        };
        const bool queued = capture_command_blocks(name) ? parts.spawn_blocking(std::move(body)) : parts.spawn(std::move(body));
        if (!queued) call.responder.fail("command " + call.command + " could not be run: the program is ending");
        return true;
    };
    return p;
}

bool capture_is_active(shell::App& app) { return capture_is_active(app.state<CaptureState>()); }

void stop_capture_from_tray(shell::App& app) { stop_capture_from_tray(app.state<CaptureState>()); }

Result<std::filesystem::path> recordings_dir(shell::App& app) { return app.state<CaptureState>().env.recordings_dir(); }

}  // namespace mivo::capture::plugin
