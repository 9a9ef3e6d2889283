/*
 * Opens, reports on and stops the threads that record the microphone and the meeting's sound.
 * open_capture starts a thread for each wanted half, waits for their answers against one shared
 * deadline and folds the outcomes into a Capture. A half answers once through its reporter's
 * channel; a failure also goes into the shared slots, where capture_health can read it after the
 * channel is gone. Stopping raises the stop flags before waiting, and waits only for threads whose
 * came_up flag is set.
 */
#include "capture/audio/capture_halves.hpp"

#include <algorithm>

#include "capture/session/capture_log.hpp"
#include "capture/session/watchdog_cell.hpp"
#include "capture/audio/device_choice_merge.hpp"
#include "capture/audio/half_pump.hpp"
#include "capture/mix/half_clock.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {

std::atomic<bool> g_capture_busy{false};

using Channel = OneReply<HalfAnswer>;

// The thread body of either half: run it, report a failure, let the reporter go.
void half_thread(std::shared_ptr<mivo::audio::Backend> be, Half half, mix::SharedMixer mixer, std::optional<std::uint32_t> pid, std::optional<std::string> uid,
                 std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<HalfReporter> reporter) {
    std::optional<HalfFailure> failure;
    // An exception that left a thread's body would end the whole program, so it becomes an
    // ordinary failure of this half.
    try {
        failure = half == Half::mic ? run_mic_half(be, mixer, uid, *stop, *reporter)
                            : run_system_half(be, mixer, pid, uid, *stop, *reporter);
    } catch (const std::exception& e) {
        report_exception(e);  // the exception's text goes to standard error, not to the status
        failure = plain_failure(std::string(half == Half::mic ? "the recording of the microphone" : "the recording of the meeting's sound") +
                                " failed inside Mivo; the details are in Mivo's log");
    }
    if (failure) report_half_failed(*reporter, std::move(*failure));
    reporter->sender.reset();  // a half that never answered closes its channel
}

}  // namespace


// The flag goes up before the answer is sent, so an opener that receives the report and then stops
// the half finds came_up set and joins its thread. The sender is dropped after one use; a later
// call only sets the flag again.
void report_half_opened(HalfReporter& r, HalfReport report) {
    r.came_up->exchange(true);
    if (r.sender) {
        r.sender->send(std::move(report));
        r.sender.reset();
    }
}

// came_up separates a half that never opened from one that broke while recording. The slot gets
// that distinction as after_open, and the log line words it accordingly.
void report_half_failed(HalfReporter& r, HalfFailure failure) {
    const bool up = r.came_up->load();
    const std::string text = capture_error_text(failure.error);
    capture_log(LogLevel::warning, std::string(r.half == Half::mic ? "the microphone" : "the meeting's sound") + " " +
                (up ? "stopped delivering mid-meeting" : "did not open") + ": " + text);
    {
        auto g = r.slots->lock();
        if (!g.poisoned()) {
            HalfSlot& slot = (*g)[half_index(r.half)];
            // The first failure stays until stop_capture_half clears the slot; a later one is
            // logged but does not replace it.
            if (!slot.has_failure()) {
                slot.failure_text = text;
                slot.after_open = up;
                slot.failure_class = failure.failure_class;
                slot.device_changed = failure.device_changed;
            }
        }
    }
    // Woken only after the slot is written and its lock released, so the failure is already there
    // to be read.
    watchdog_cell().wake();
    if (r.sender) {
        r.sender->send(std::move(failure));
        r.sender.reset();
    }
}

// The deadline is a point in time, not a length, so successive waits can share it. A null channel
// means the half was not asked for.
HalfOutcome wait_for_half(Clock& clock, const std::shared_ptr<Channel>& channel, Nanos deadline, std::string_view name) {
    if (!channel) return HalfOff{};
    std::optional<HalfAnswer> answer;
    switch (channel->wait_until(clock, deadline, answer)) {
        case Channel::Outcome::reply:
            if (auto* r = std::get_if<HalfReport>(&*answer)) return HalfOpened{std::move(*r)};
            return HalfFailed{std::get<HalfFailure>(std::move(*answer))};
        // A late half is not a failed one: its thread goes on, and if it fails later the slots
        // still learn of it.
        case Channel::Outcome::timed_out:
            capture_log(LogLevel::warning, std::string(name) + " has not answered yet; counting it as opening");
            return HalfPending{};
        case Channel::Outcome::closed: break;
    }
    return HalfFailed{plain_failure(std::string(name) + " stopped before it opened")};
}

// One live half is enough, and a pending one counts as live. If the microphone is denied and the
// system half opened, the report has mic_live false and the denial in devices.mic. With neither
// live, the microphone's error comes before the system's, and two halves that are off give
// kNothingToRecord.
std::expected<OpenReport, CaptureError> combine_half_outcomes(const HalfOutcome& mic, const HalfOutcome& system) {
    auto live = [](const HalfOutcome& o) {
        return std::holds_alternative<HalfOpened>(o) || std::holds_alternative<HalfPending>(o);
    };
    if (!live(mic) && !live(system)) {
        if (auto* f = std::get_if<HalfFailed>(&mic)) return std::unexpected(f->failure.error);
        if (auto* f = std::get_if<HalfFailed>(&system)) return std::unexpected(f->failure.error);
        return std::unexpected(CaptureError{ErrorKind::nothing, std::string(kNothingToRecord)});
    }
    OpenReport r;
    r.mic_live = live(mic);
    r.system_live = live(system);
    // A half that is off or still pending leaves its choice at the defaults.
    auto choice = [](const HalfOutcome& o, records::HalfChoice& c) {
        if (auto* opened = std::get_if<HalfOpened>(&o)) {
            c.name = opened->report.name;
            c.uid = opened->report.uid;
            c.fell_back = opened->report.fell_back;
        } else if (auto* f = std::get_if<HalfFailed>(&o)) {
            c.missing = to_record(f->failure.failure_class);
            c.error = capture_error_text(f->failure.error);
        }
    };
    choice(mic, r.devices.mic);
    choice(system, r.devices.output);
    return r;
}

std::expected<Capture, CaptureError> open_capture(const std::shared_ptr<mivo::audio::Backend>& be, mix::SharedMixer mixer, const std::optional<std::string>& source_id,
                                                  bool microphone, bool system,
                                                  const std::optional<std::string>& mic_uid,
                                                  const std::optional<std::string>& output_uid,
                                                  std::shared_ptr<HalfSlots> slots) {
    {
        // The halves' audio lands on the time line from this instant on: a recording's from its
        // start, a rebuild's from where the old halves ended.
        const double now = capture_clock_secs(*be);
        // Done before any half's thread exists, so none can deliver audio ahead of the time line's
        // start.
        auto g = mixer->lock();
        if (!g.poisoned()) mix::start_time_line(*g, now);
    }
    Capture cap;
    cap.slots = slots ? std::move(slots) : std::make_shared<HalfSlots>();
    std::shared_ptr<Channel> sys_channel, mic_channel;

    // The flags, slots and mixer are shared by pointer because a thread that never comes up is
    // detached and may outlive this Capture.
    auto start = [&](Half half, std::optional<std::uint32_t> pid, const std::optional<std::string>& uid,
                     std::shared_ptr<Channel>& channel) -> std::optional<CaptureError> {
        channel = Channel::make();
        auto reporter = std::make_shared<HalfReporter>();
        reporter->sender.emplace(channel);
        reporter->came_up = std::make_shared<std::atomic<bool>>(false);
        reporter->slots = cap.slots;
        reporter->half = half;
        auto came_up = reporter->came_up;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto thread = try_spawn_named(half == Half::mic ? "mivo-mic" : "mivo-system",
                                      [be, half, mixer, pid, uid, stop, reporter] {
                                          half_thread(be, half, mixer, pid, uid, stop, reporter);
                                      });
        if (!thread) {
            channel.reset();
            return CaptureError{ErrorKind::plain, thread.error()};
        }
        cap.halves.push_back(HalfThread{half, std::move(*thread), came_up, std::move(stop)});
        return std::nullopt;
    };

    if (system) {
        if (auto e = start(Half::system, source_process_id(source_id), output_uid, sys_channel)) {
            stop_capture_halves(cap);
            return std::unexpected(*e);
        }
    }
    if (microphone) {
        if (auto e = start(Half::mic, std::nullopt, mic_uid, mic_channel)) {
            // The system half may already be running here, so it has to be told to stop before the
            // error is returned.
            stop_capture_halves(cap);
            return std::unexpected(*e);
        }
    }

    Clock& clock = be->clock();
    // Both waits use up the same 2500 ms: if the system half answers after 2000 ms, the microphone
    // has 500 ms left.
    const Nanos deadline = Clock::deadline_after(clock.awake(), std::chrono::milliseconds(2500));
    HalfOutcome sys_outcome = wait_for_half(clock, sys_channel, deadline, "system audio");
    sys_channel.reset();
    HalfOutcome mic_outcome = wait_for_half(clock, mic_channel, deadline, "the microphone");
    mic_channel.reset();

    auto report = combine_half_outcomes(mic_outcome, sys_outcome);
    if (!report) {
        stop_capture_halves(cap);
        return std::unexpected(report.error());
    }
    cap.mic_live = report->mic_live;
    cap.system_live = report->system_live;
    cap.devices = std::move(report->devices);
    return cap;
}

// Converts 100 ns units to seconds: 25,000,000 units give 2.5.
double capture_clock_secs(mivo::audio::Backend& be) {
    return static_cast<double>(mix::boot_now_100ns(be.clock())) / 1e7;
}

// Copies the slots under their lock. Missing or poisoned slots give a default HalfHealth.
HalfHealth capture_health(const Capture& capture) {
    HalfHealth h;
    if (!capture.slots) return h;
    auto g = capture.slots->lock();
    if (g.poisoned()) return h;
    h.slots = *g;
    return h;
}

namespace {

// Waits for the thread of a half that came up; one that never did is left to end by itself.
void let_go(HalfThread& h) {
    // The join blocks until the half's run returns, so callers raise its stop flag first.
    if (h.came_up && h.came_up->load()) {
        if (h.thread.joinable()) h.thread.join();
    } else {
        capture_log(LogLevel::warning, "a capture half never came up; not waiting for it");
        if (h.thread.joinable()) h.thread.detach();
    }
}

}  // namespace

// All flags go up before the first join, so the halves wind down at the same time. Each handle
// leaves the list before it is waited for, and a second call finds nothing to do.
void stop_capture_halves(Capture& capture) {
    for (HalfThread& h : capture.halves)
        if (h.stop) h.stop->store(true);
    while (!capture.halves.empty()) {
        HalfThread h = std::move(capture.halves.front());
        capture.halves.erase(capture.halves.begin());
        let_go(h);
    }
}

HalfHealth stop_capture_half(Capture& capture, Half half) {
    for (auto it = capture.halves.begin(); it != capture.halves.end();) {
        if (it->half != half) {
            ++it;
            continue;
        }
        if (it->stop) it->stop->store(true);
        HalfThread h = std::move(*it);
        it = capture.halves.erase(it);
        let_go(h);
    }
    (half == Half::mic ? capture.mic_live : capture.system_live) = false;
    // Read after the thread was let go and before the slot is cleared, so a joined half's failure
    // during the stop is still in the returned health. The cleared slot can then take the next
    // failure of a reopened half.
    const HalfHealth before = capture_health(capture);
    if (capture.slots) {
        auto g = capture.slots->lock();
        if (!g.poisoned()) (*g)[half_index(half)] = HalfSlot{};
    }
    return before;
}

// A pending half is not running yet, even though its live flag is set. A failed half's thread
// stays in the list, hence the look at its slot.
bool half_running(const Capture& capture, Half half) {
    const bool thread = std::any_of(capture.halves.begin(), capture.halves.end(), [&](const HalfThread& h) {
        return h.half == half && h.came_up && h.came_up->load();
    });
    return thread && !capture_health(capture).slots[half_index(half)].has_failure();
}

// Only the reopened halves' live flags are taken; the other half keeps its own. The slots of
// `fresh` are not taken over, so failures of the adopted halves show in `into` only if `fresh` was
// opened with the same slots.
void adopt_halves(Capture& into, Capture&& fresh, bool microphone, bool system) {
    for (HalfThread& h : fresh.halves) into.halves.push_back(std::move(h));
    fresh.halves.clear();
    if (microphone) into.mic_live = fresh.mic_live;
    if (system) into.system_live = fresh.system_live;
    merge_device_choice(into.devices, std::move(fresh.devices), microphone, system);
}

void release_capture(std::optional<Capture>& capture) {
    if (!capture) return;
    stop_capture_halves(*capture);
    capture.reset();
}

bool capture_busy() { return g_capture_busy.load(); }
bool take_capture_busy() { return g_capture_busy.exchange(false); }
// True only for the caller that turned the flag from false to true, so of two simultaneous callers
// just one gets it. take_capture_busy clears the flag and tells whether it was set.
bool raise_capture_busy() { return !g_capture_busy.exchange(true); }

}  // namespace mivo::capture::audio
