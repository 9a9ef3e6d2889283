/*
 * Gives the page commands their bodies and the one table that ties names to them. A body receives
 * the borrowed parts and the decoded arguments, calls the recorder, audio, orphan or all-day
 * functions, and returns JSON text or an error text. The table is read twice: capture_command_list
 * takes names, arguments and routes from it, and register_capture_commands takes the bodies and
 * their blocking flags, so both see the same rows. Registration wraps the bodies in handlers that
 * share ownership of the states they work on.
 */
#include "capture/plugin/capture_commands.hpp"

#include <exception>
#include <vector>

#include "capture/audio/devices.hpp"
#include "capture/audio/meeting_apps.hpp"
#include "capture/orphans/held_paths.hpp"
#include "capture/orphans/scan_orphans.hpp"
#include "capture/plugin/recorder.hpp"
#include "core/records/all_day_args.hpp"
#include "core/records/device_lists.hpp"
#include "core/records/live_status.hpp"
#include "core/records/orphans.hpp"
#include "core/records/sound_sources.hpp"
#include "core/records/start_request.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::plugin {
namespace {

// What a body works on; the days may be missing.
struct Parts {
    // Borrowed for one call; the handler's shared CaptureCommandParts keeps the objects alive
    // meanwhile.
    CaptureState& state;
    Meters& meters;
    // Null when no service was given, so a body checks it before dereferencing.
    allday::DayService* days;
};

using Body = Result<std::string> (*)(const Parts&, const shell::Args&);

// The arguments these commands read, by their keys in the table.
constexpr shell::Arg<records::StartRequest> kStartRequest{"payload"};
constexpr shell::Arg<std::string> kWhich{"which"};
constexpr shell::Arg<std::optional<std::string>> kUid{"uid"};
constexpr shell::Arg<std::vector<std::string>> kUids{"uids"};
// Start and stop of the day may come without a payload, hence the optional types; the
// acknowledgement below must bring one.
constexpr shell::Arg<std::optional<records::StartDay>> kStartDay{"payload"};
constexpr shell::Arg<std::optional<records::StopDay>> kStopDay{"payload"};
constexpr shell::Arg<records::AckDay> kAckDay{"payload"};

// A refusal by start_recording passes on with its text unchanged, and the pages get that text as
// the failure.
Result<std::string> start_capture(const Parts& p, const shell::Args& a) {
    auto started = start_recording(p.state, a[kStartRequest]);
    if (!started) return fail(started.error());
    return records::write_start_capture_answer(*started);
}

Result<std::string> stop_capture(const Parts& p, const shell::Args&) {
    auto summary = stop_recording(p.state);
    if (!summary) return fail(summary.error());
    return records::write_capture_summary(std::move(*summary));
}

// There is nothing to report on success, so the answer is the JSON literal null, because the
// handler sends this text on as it stands.
Result<std::string> pause_capture(const Parts& p, const shell::Args&) {
    if (auto st = pause_recording(p.state); !st) return fail(st.error());
    return std::string("null");
}

Result<std::string> resume_capture(const Parts& p, const shell::Args&) {
    if (auto st = resume_recording(p.state); !st) return fail(st.error());
    return std::string("null");
}

Result<std::string> status(const Parts& p, const shell::Args&) {
    return records::write_capture_live_status(capture_status(p.state));
}

Result<std::string> list_sources(const Parts& p, const shell::Args&) {
    // The backend is dereferenced here, so env.sound must not be null; its default is no_backend()
    // rather than an empty pointer.
    auto sources = audio::list_sources_body(*p.state.env.sound);
    if (!sources) return fail(audio::capture_error_text(sources.error().error));
    return records::write_sources(*sources);
}

Result<std::string> list_devices(const Parts& p, const shell::Args&) {
    auto lists = audio::list_devices_body(p.state.env.sound);
    if (!lists) return fail(lists.error());
    // The device lists are built from the backend alone; whether changes are announced is known to
    // the state, so the flag is filled in before writing.
    lists->watched = p.state.sound_watched.load();
    return records::write_device_lists(*lists);
}

Result<std::string> choose(const Parts& p, const shell::Args& a) {
    auto taken = choose_device(p.state, a[kWhich], a[kUid]);
    if (!taken) return fail(taken.error());
    // False is still a successful answer, distinct from the failure returned above.
    return std::string(*taken ? "true" : "false");
}

Result<std::string> mic_levels(const Parts& p, const shell::Args& a) {
    return records::write_mic_levels_answer(p.meters.measure(a[kUids]));
}

// Collects the paths that are still claimed, then scans the folder for the rest. The capture lock
// covers just the copy of the open path and is released before the disk work, so a slow scan does
// not hold up a start or stop.
Result<std::string> orphan_recordings(const Parts& p, const shell::Args&) {
    CaptureState& state = p.state;
    auto folder = state.env.recordings_dir();
    if (!folder) return fail(folder.error());
    std::optional<std::string> open_path;
    {
        auto g = state.recorder.lock();
        // Without the lock's contents the open recording is unknown. Scanning anyway could list a
        // running file as left over, or delete one that has no audio yet, so the command fails
        // instead.
        if (g.poisoned()) return fail("capture state lock was poisoned");
        if (g->has_value()) open_path = (*g)->path;
    }
    // The held list is read after the open path. A recording that passes from open to held between
    // the two reads can then still be found in one of them; the reverse order could miss it in
    // both.
    const auto skip = orphans::orphan_skip_list(open_path, orphans::held_snapshot());
    const std::int64_t ms = state.clock().wall_ms();
    // Splits milliseconds into whole seconds and the rest in nanoseconds: 12345 ms gives 12 s and
    // 345000000 ns. A clock before 1970 gives zero for both, since a negative remainder would turn
    // into a huge unsigned number. The largest remainder, 999 ms, gives 999000000, which fits 32
    // bits.
    const std::int64_t sec = ms >= 0 ? ms / 1000 : 0;
    const auto nanos = static_cast<std::uint32_t>(ms >= 0 ? (ms % 1000) * 1'000'000 : 0);
    auto found = orphans::scan_orphans(*folder, skip, sec, nanos);
    if (!found) return fail(found.error());
    return records::write_orphans_answer(*found);
}

Result<std::string> start_all_day(const Parts& p, const shell::Args& a) {
    if (!p.days) return fail(std::string(kAllDayMissing));
    // A missing payload stands for a default StartDay, so a page can start the day without naming
    // devices.
    return allday::start_all_day(*p.days, a[kStartDay].value_or(records::StartDay{}));
}

Result<std::string> stop_all_day(const Parts& p, const shell::Args& a) {
    if (!p.days) return fail(std::string(kAllDayMissing));
    return allday::stop_all_day(*p.days, a[kStopDay].value_or(records::StopDay{}));
}

Result<std::string> all_day_status(const Parts& p, const shell::Args&) {
    if (!p.days) return fail(std::string(kAllDayMissing));
    return allday::all_day_status(*p.days);
}

Result<std::string> all_day_live(const Parts& p, const shell::Args&) {
    if (!p.days) return fail(std::string(kAllDayMissing));
    return allday::all_day_live(*p.days);
}

Result<std::string> all_day_ack(const Parts& p, const shell::Args& a) {
    if (!p.days) return fail(std::string(kAllDayMissing));
    return allday::all_day_ack(*p.days, a[kAckDay]);
}

// One command: the name the pages call (after "plugin:capture|"), its arguments in reading order,
// how it runs, its body and whether the body can block.
struct Command {
    // Views a string literal of the table, which lives as long as the program.
    std::string_view name;
    std::vector<shell::ArgSpec> args;
    // Rows with arguments use task and rows without use task_no_args; a command that gains its
    // first argument needs both columns changed.
    shell::Route route;
    Body body;
    shell::Blocks blocks;
};

// Opening and closing devices and files, scanning the recordings folder and waiting for the day's
// last verdicts (minutes at worst) can block: those run on the blocking pool.
const std::vector<Command>& commands() {
    namespace arg = shell::arg;
    using R = shell::Route;
    using B = shell::Blocks;
    // Built once, on the first call, and kept for the process, so the returned reference stays
    // valid. Argument keys come from the same constants the bodies read with; keep the kind of
    // argument here in step with the constant's type too, for instance opt_text with an optional
    // string.
    static const std::vector<Command> all = {
        {"start_capture", {arg::record<records::StartRequest>(kStartRequest.key)}, R::task, start_capture, B::yes},
        {"stop_capture", {}, R::task_no_args, stop_capture, B::yes},
        {"pause_capture", {}, R::task_no_args, pause_capture, B::no},
        {"resume_capture", {}, R::task_no_args, resume_capture, B::no},
        {"capture_status", {}, R::task_no_args, status, B::no},
        {"list_sources", {}, R::task_no_args, list_sources, B::no},
        {"list_devices", {}, R::task_no_args, list_devices, B::no},
        {"choose_device", {arg::text(kWhich.key), arg::opt_text(kUid.key)}, R::task, choose, B::no},
        {"mic_levels", {arg::texts(kUids.key)}, R::task, mic_levels, B::no},
        {"orphan_recordings", {}, R::task_no_args, orphan_recordings, B::yes},
        {"start_all_day", {arg::opt_record<records::StartDay>(kStartDay.key)}, R::task, start_all_day, B::no},
        {"stop_all_day", {arg::opt_record<records::StopDay>(kStopDay.key)}, R::task, stop_all_day, B::yes},
        {"all_day_status", {}, R::task_no_args, all_day_status, B::no},
        {"all_day_live", {}, R::task_no_args, all_day_live, B::no},
        {"all_day_ack", {arg::record<records::AckDay>(kAckDay.key)}, R::task, all_day_ack, B::no},
    };
    return all;
}

// For example, "list_devices" becomes "plugin:capture|list_devices".
std::string key_of(std::string_view name) { return "plugin:capture|" + std::string(name); }

}  // namespace

// The names go out bare here, without the prefix that key_of adds for the registry.
shell::CommandList capture_command_list() {
    shell::CommandList list{"capture", "capture", {}};
    for (const auto& c : commands()) list.commands.push_back({c.name, c.args, c.route});
    return list;
}

// Adds the handlers in table order and returns the first refusal at once; the handlers added
// before it are not taken back here.
Status register_capture_commands(shell::CommandRegistry& registry, CaptureCommandParts parts) {
    // The handlers dereference both on each call, so a null is refused before anything is
    // registered. A null days is allowed and reaches the bodies as a null pointer.
    if (!parts.state || !parts.meters) return fail("the capture commands need the capture's state and meters");
    // One shared copy serves the handlers, so the states live at least as long as any of them.
    auto held = std::make_shared<CaptureCommandParts>(std::move(parts));
    for (const auto& c : commands()) {
        const Body body = c.body;
        auto answer = [held, body](shell::App&, const shell::Args& a, const shell::Responder& r) {
            auto answer = body(Parts{*held->state, *held->meters, held->days.get()}, a);
            // Returning here keeps a call to one answer: either the failure or the text below.
            if (!answer) return r.fail(answer.error());
            r.ok_text(std::move(*answer));  // the record's own text: its keys stay in order
        };
        if (auto st = registry.add(key_of(c.name), std::move(answer), c.blocks); !st) return st;
    }
    return {};
}

}  // namespace mivo::capture::plugin
