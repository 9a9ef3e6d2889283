/*
 * Opens, pauses, halts and finishes the one recording that the capture state can hold. Starting
 * builds the mixer, opens the devices into it and places the finished record in the state;
 * stopping takes the record out under the state's lock and completes the file without it. A halt
 * from the tray only ends the sound and leaves the record in place, so a stop must still follow to
 * finish the file. Where both locks are held, the state's is taken before the mixer's.
 */
#include "capture/plugin/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "capture/lastwords/last_words.hpp"
#include "capture/mix/cue_taker.hpp"
#include "capture/mix/recording_open.hpp"
#include "capture/orphans/held_paths.hpp"
#include "capture/plugin/meeting_file_name.hpp"
#include "capture/plugin/recording_tick.hpp"
#include "capture/plugin/run_summary.hpp"
#include "capture/session/down_episodes.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/session/watchdog_cell.hpp"
#include "capture/status/status_tick.hpp"
#include "capture/audio/capture_failure.hpp"

namespace mivo::capture::plugin {
namespace {

// Gives the default device a single spelling, none, so that choose_device can compare a choice
// with the uid the capture was built with.
std::optional<std::string> non_empty(const std::optional<std::string>& id) {
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// The file stem of a recording path when the path has a folder and its stem is text.
std::optional<std::string> note_stem(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return std::nullopt;
    std::string stem = path.stem().string();
    if (stem.empty()) return std::nullopt;
    return stem;
}

// The file being written now: an all-day recording moves on to a new piece every 300 s, while its
// first piece may already have been judged and moved away.
std::string writing_path(OpenRecording& rec) {
    // An ordinary recording keeps one path throughout; a split one asks the mixer for its current
    // piece, and falls back to the first path when the mixer's lock is poisoned.
    if (!rec.session.split || !rec.mixer) return rec.path;
    auto m = rec.mixer->lock();
    if (m.poisoned()) return rec.path;
    if (const capture::Pieces* p = mix::pieces_of(*m)) return capture::piece_path(p->folder, p->current).string();
    return rec.path;
}

}  // namespace

namespace {

Result<records::Started> open_recording(CaptureState& state, const records::StartRequest& request,
                                        const std::optional<PiecePlan>& pieces) {
    // Held until the record is in place, so two starts cannot both find the state empty. Every
    // failure below returns before that and leaves the state without a recording.
    auto g = state.lock();
    if (g->has_value()) return fail("a recording is already open");
    if (audio::capture_busy()) return fail("мив is installing an update");
    if (!request.microphone && !request.system) return fail("nothing to record: both channels are off");

    Clock& clock = state.clock();
    std::filesystem::path path;
    Result<std::unique_ptr<mix::Mixer>> opened = fail("nothing was opened");
    if (pieces) {
        opened = mix::open_recording(pieces->folder, pieces->first, clock, pieces->piece_samples, pieces->create);
        if (!opened) return fail(opened.error());
        path = (*opened)->path;
    } else {
        auto folder = state.env.recordings_dir();
        if (!folder) return fail(mix::file_not_made_line(folder.error()));
        // The held paths cover files that a stop is still finishing after its recording has
        // already left the state.
        const std::string name =
            meeting_file_name(request.meeting_id, *folder, orphans::held_snapshot(), clock.wall_ms());
        path = *folder / name;
        opened = mix::open_recording_writer(path);
        if (!opened) return fail(opened.error());
    }
    (*opened)->tracks[0].levels = make_session_levels();
    (*opened)->tracks[1].levels = make_session_levels();
    (*opened)->cues = std::make_shared<mix::CueTaker>(state.cues);
    // The levels and cues are set before this, while nobody else can reach the mixer and no lock
    // is needed.
    mix::SharedMixer mixer = mix::share_mixer(std::move(*opened));
    auto events = new_device_event_list();

    const auto mic_uid = non_empty(request.mic_uid);
    const auto output_uid = non_empty(request.output_uid);
    auto capture = audio::open_capture(state.env.sound, mixer, request.source_id, request.microphone, request.system, mic_uid, output_uid);
    if (!capture) return fail(audio::capture_error_text(capture.error()));

    OpenRecording rec;
    rec.last_words = false;
    static std::atomic<std::uint64_t> tokens{0};
    // Counting starts at 1 and is shared by the whole process, so a late probe answer for an
    // earlier recording cannot match, nor can a default answer with token 0.
    rec.token = ++tokens;
    if (state.env.last_words && !pieces) {
        if (auto stem = note_stem(path)) {
            lastwords::start_last_words(path.parent_path(), *stem);
            rec.last_words = true;
        }
    }
    const Instant now = clock.boot();
    SessionStart start;
    // The session records which halves really opened, while want_mic and want_sys below keep what
    // was asked for.
    start.mic_on = capture->mic_live;
    start.sys_on = capture->system_live;
    start.mic_uid = mic_uid;
    start.output_uid = output_uid;
    start.split = pieces.has_value();  // an all-day recording writes numbered pieces
    rec.session = new_recording_session(start, now, clock);
    rec.started = now;
    rec.mixer = std::move(mixer);
    rec.devices = capture->devices;
    rec.capture.emplace(std::move(*capture));
    rec.events = std::move(events);
    rec.probe = std::make_shared<status::PlayingProbe>();
    rec.path = path.string();
    rec.meeting_id = request.meeting_id;
    rec.source_id = request.source_id;
    rec.source = request.source_id.value_or("system");
    rec.want_mic = request.microphone;
    rec.want_sys = request.system;
    // The callback takes its own copy of the news handle, not a reference to rec, which is moved
    // into the state below. The time is stored before the wake so that the woken waiter can see
    // it, and it is at least 1 even when the clock reads 0.
    rec.device_watch = state.env.sound->watch_devices([news = rec.device_news_at, &clock] {
        news->store(std::max<std::int64_t>(1, clock.awake().count()));
        wake_capture_waiter();
    });

    // Built before the move, since rec's path and devices must not be read after it.
    records::Started answer{rec.path, rec.devices, rec.want_mic, rec.want_sys};
    g->emplace(std::move(rec));
    return answer;
}

}  // namespace

Result<records::Started> start_recording(CaptureState& state, const records::StartRequest& request,
                                         const std::optional<PiecePlan>& pieces) {
    auto started = open_recording(state, request, pieces);
    // By now open_recording has released the state's lock, so neither the wake nor the change
    // notice runs under it.
    if (started) {
        wake_capture_waiter();  // the watchdog sleeps while nothing is open
        state.recording_changed();
    }
    return started;
}

// Works for a running, a paused and a tray-halted recording alike. The state is free for a new
// start as soon as the record is taken out, even though finishing the file still goes on here.
Result<records::Summary> stop_recording(CaptureState& state) {
    std::optional<OpenRecording> taken;
    std::optional<orphans::HeldPath> held;
    {
        auto g = state.lock();
        if (!g->has_value()) return fail("nothing is recording");
        // Checked before anything is taken, so a refused stop leaves the recording where it was.
        if (state.ending.load()) return fail(std::string(kProgramEnding));
        taken = std::exchange(*g, std::nullopt);
        // Held under the same lock that empties the state: a start takes its snapshot under that
        // lock too, so it cannot see the state free but miss this path.
        held.emplace(orphans::hold_path(taken->path));
    }
    state.recording_changed();
    OpenRecording& rec = *taken;
    Clock& clock = state.clock();
    std::optional<std::string> stem;
    if (rec.last_words) stem = lastwords::last_words_stop(rec.path);

    { mix::note_written_max(*rec.mixer->lock_or_fault("mixer"), audio::capture_clock_secs(*state.env.sound)); }
    std::optional<HalfHealth> health;
    // The halves are stopped before their health is read, so the figures are final. After a halt
    // from the tray there is no capture left, and health stays empty.
    if (rec.capture) {
        audio::stop_capture_halves(*rec.capture);
        health = audio::capture_health(*rec.capture);
    }

    RecordingSession& s = rec.session;
    session_check_halves(s, health, clock.boot());
    session_stop_accounting(s, clock);
    const double wall_clock = session_elapsed_secs(s, clock.boot());
    // This last tick also supplies the summary's answer to whether the system sound was ever
    // heard.
    const status::StatusTick last = run_recording_tick(state, rec, true);
    status::session_end_stall(s, *rec.mixer, clock.boot(), true);

    Result<records::Summary> result = fail("nothing is recording");
    {
        auto m = rec.mixer->lock();
        if (m.poisoned()) {
            result = fail("mixer lock was poisoned");
        } else {
            // Copied while the mixer is locked and before the recording is finished; without a
            // level track the snapshot stays at its defaults.
            LevelSnapshot mic_levels;
            if (const LevelTrack* t = level_track_of(m->tracks[0].levels.get())) mic_levels = level_snapshot(*t);
            auto figures = mix::finish_recording(*m);
            if (!figures) {
                result = fail(figures.error());
            } else {
                SummaryInputs in{*figures, s, mic_levels, last.sources.sys_ever_heard, wall_clock};
                in.source = rec.source;
                in.microphone = rec.want_mic;
                in.system = rec.want_sys;
                // The failure figures live in the mixer, so they are copied out before the lock is
                // given up.
                in.write_failure = m->mix_failure;
                in.write_failures = m->mix_failures;
                // The remaining work, with its file removal and outside texts, needs nothing more
                // from the mixer and runs without its lock.
                m.unlock();
                // Removed only once the file was finished; when finishing fails or the mixer is
                // poisoned, this is skipped and only the clearing below runs.
                if (stem) lastwords::last_words_remove(*stem);
                in.os = state.env.os_text ? state.env.os_text() : std::string();
                in.outputs = state.env.outputs_text ? state.env.outputs_text() : std::string();
                result = build_run_summary(in);
            }
        }
    }
    if (stem) lastwords::clear_last_words_recording(*stem);
    // From here the path no longer counts as held, which is why it waits until the work on the
    // file is over.
    held.reset();
    audio::release_capture(rec.capture);
    return result;
}

Status pause_recording(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return fail("nothing is recording");
    OpenRecording& rec = **g;
    // Pausing twice succeeds and changes nothing, so the first pause time stands.
    if (!rec.session.running_since) return {};
    Clock& clock = state.clock();
    session_pause(rec.session, clock.boot());
    auto m = rec.mixer->lock_or_fault("mixer");
    // The mixer is given seconds since the start, not clock time: started at 100 s and paused at
    // 160 s gives 60.
    mix::mixer_pause(*m, secs_since(clock.boot(), rec.started));
    return {};
}

Status resume_recording(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return fail("nothing is recording");
    OpenRecording& rec = **g;
    // A halted recording cannot be resumed; the call succeeds without effect, as it does for one
    // that is already running.
    if (rec.session.running_since || rec.session.pending_stop) return {};
    Clock& clock = state.clock();
    const Instant now = clock.boot();
    session_resume(rec.session, now);
    {
        auto m = rec.mixer->lock_or_fault("mixer");
        mix::mixer_resume(*m, secs_since(clock.boot(), rec.started));
    }
    // Progress is counted from the resume, so the time spent paused does not pass for time without
    // progress.
    rec.session.last_progress_at = now;
    return {};
}

// Asking is not a pure read: it runs a tick on the session, which is why the state's lock is held
// throughout.
records::LiveStatus capture_status(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return status::idle_live_status();
    OpenRecording& rec = **g;
    const status::StatusTick tick = run_recording_tick(state, rec, rec.session.split);
    const double elapsed = session_elapsed_secs(rec.session, state.clock().boot());
    status::OpenRecording shown{rec.devices, rec.meeting_id, writing_path(rec)};
    return status::live_status(rec.session, tick, elapsed, shown);
}

// Only notes the choice and wakes the waiter; no device is opened here. False means that nothing
// is recording, and an unknown name is an error only while something is.
Result<bool> choose_device(CaptureState& state, const std::string& which, const std::optional<std::string>& asked) {
    const std::optional<std::string> uid = non_empty(asked);  // the empty text names the default device
    {
        auto g = state.lock();
        if (!g->has_value()) return false;
        OpenRecording& rec = **g;
        RecordingSession& s = rec.session;
        if (which == "mic") {
            s.chosen_mic_uid = uid;
            // Choosing the device already in use is nothing new, unless the capture had fallen
            // back to another one. With "A" built, choosing "B" sets the mark and going back to
            // "A" clears it; a channel that is off keeps the choice without a mark.
            s.mic_choice_new = s.mic_on && (uid != s.built_mic_uid || rec.devices.mic.fell_back);
        } else if (which == "output") {
            s.chosen_output_uid = uid;
            s.sys_choice_new = s.sys_on && (uid != s.built_output_uid || rec.devices.output.fell_back);
        } else {
            return fail("no such device to choose: " + which);
        }
    }
    wake_capture_waiter();
    return true;
}

namespace {

// Whether it halted something.
bool halt_open_recording(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return false;
    OpenRecording& rec = **g;
    // A second press finds the halt already done and reports that it halted nothing, so no second
    // notice goes out.
    if (rec.session.pending_stop) return false;
    { mix::note_written_max(*rec.mixer->lock_or_fault("mixer")); }
    if (rec.capture) {
        audio::stop_capture_halves(*rec.capture);
        const HalfHealth health = audio::capture_health(*rec.capture);
        // The health is read after the halves stopped but before the capture is dropped, because
        // the later stop will have no capture to ask.
        session_check_halves(rec.session, health, state.clock().boot());
        rec.capture.reset();
    }
    session_stop_accounting(rec.session, state.clock());
    { rec.mixer->lock_or_fault("mixer")->stopped = true; }
    // From now on the recording counts as active but not as recording, resume leaves it alone and
    // the watchdog asks for no rebuild.
    rec.session.pending_stop = true;
    return true;
}

}  // namespace

void stop_capture_from_tray(CaptureState& state) {
    // The notice goes out only after the halt has returned and its lock is released.
    if (halt_open_recording(state)) state.recording_changed();
}

bool capture_is_active(CaptureState& state) { return state.lock()->has_value(); }

// Differs from capture_is_active only between a halt from the tray and the stop that follows; a
// paused recording still counts here.
bool capture_is_recording(CaptureState& state) {
    auto g = state.lock();
    return g->has_value() && !(*g)->session.pending_stop;
}

HalvesDown capture_halves_down(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return {};
    return HalvesDown{(*g)->session.mic_down, (*g)->session.sys_down};
}

// The flag is raised under the lock that a start holds while it checks capture_busy. Either the
// start comes first and this returns false, or the flag is up and the start is refused.
bool set_capture_flag_once(CaptureState& state) {
    auto g = state.lock();
    if (g->has_value()) return false;
    return audio::raise_capture_busy();
}

}  // namespace mivo::capture::plugin
