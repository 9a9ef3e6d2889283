// The capture plugin's managed state: one lock (the capture lock) around the recorder, which is idle
// or holds the one open recording. The open recording owns its session accounting, its mixer
// (shared with the half threads behind the mixer lock), its capture halves, its device-event list
// and its playing probe. Lock order: the capture lock before the mixer lock, never the reverse.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/encode/device_events.hpp"
#include "capture/mix/cue_board.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/recording_session.hpp"
#include "capture/status/playing_probe.hpp"
#include "capture/audio/capture_halves.hpp"
#include "core/records/device_choice.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture::plugin {

// The recording as the start opened it and as the watchdog rebuilds it.
struct OpenRecording {
    RecordingSession session;
    Instant started{};                     // the start instant (boot clock)
    mix::SharedMixer mixer;
    std::optional<audio::Capture> capture;   // none after the tray's stop or a failed rebuild
    std::shared_ptr<DeviceEventList> events;
    std::shared_ptr<status::PlayingProbe> probe;
    std::string path;                      // the file (or first piece) as text
    std::optional<std::string> meeting_id;
    std::string source;                    // the request's sourceId, or "system"
    std::optional<std::string> source_id;  // the request's sourceId as given
    // The request's switches: what a rebuild opens, and what the start answer and the run summary
    // give whether or not a half came up.
    bool want_mic = true;
    bool want_sys = true;
    records::DeviceChoice devices;
    bool last_words = false;               // a last-words note was started for this recording
    std::uint64_t token = 0;               // differs between the recordings of one process
    // The audio layer's news of devices that come and go: each wakes the watchdog, which then
    // looks every 100 ms for a while (device_news_at, awake-clock nanoseconds; 0 before any).
    std::shared_ptr<mivo::audio::DeviceWatch> device_watch;
    std::shared_ptr<std::atomic<std::int64_t>> device_news_at = std::make_shared<std::atomic<std::int64_t>>(0);
};

// What the commands need from the world; tests replace the parts that touch the machine.
struct CaptureEnv {
    Clock* clock = nullptr;  // system_clock() when null
    // The audio layer every capture of this state opens its devices on (the program's start hands
    // in the one it chose; without one every device call fails).
    std::shared_ptr<mivo::audio::Backend> sound = mivo::audio::no_backend();
    // The recordings folder, created when missing.
    std::function<Result<std::filesystem::path>()> recordings_dir;
    // Milliseconds of the capture clock (device-event stamps).
    std::function<std::uint64_t()> capture_ms;
    // The probe of where the meeting's sound plays, and how its thread starts.
    status::PlayingQuery playing_query;
    status::ProbeStarter probe_starter;
    // The names of the applications playing now, asked once per stall for its timeline line, and
    // how that asking thread ("mivo-capture-playing") starts.
    std::function<std::vector<std::string>()> playing_apps;
    status::ProbeStarter playing_apps_starter;
    // The machine's operating system line and the list of outputs, read by the stop.
    std::function<std::string()> os_text;
    std::function<std::string()> outputs_text;
    // Whether recordings keep last-words notes (the process's note keeper).
    bool last_words = true;
};

// The process's environment: the real data folder, capture clock, and the probe and machine
// readings on `sound`.
CaptureEnv default_capture_env(std::shared_ptr<mivo::audio::Backend> sound);

class CaptureState : public std::enable_shared_from_this<CaptureState> {
public:
    explicit CaptureState(CaptureEnv env);

    Guarded<std::optional<OpenRecording>> recorder;
    const CaptureEnv env;
    // The program is ending (close_capture_for_exit): a stop is refused, so the recording stays as the
    // end of the session left it.
    std::atomic<bool> ending{false};
    // Whether the audio layer tells of its changes (the program's start asks it to, with
    // Backend::watch_changes); list_devices' answer says so.
    std::atomic<bool> sound_watched{false};
    // The cues the program plays (told with their boot-time instant): each recording takes them
    // out of its meeting's half.
    const std::shared_ptr<mix::CueBoard> cues = std::make_shared<mix::CueBoard>();

    Clock& clock() const { return *clock_; }

    // The capture lock, or a program fault when a holder failed while holding it.
    auto lock() { return recorder.lock_or_fault("capture state"); }

    // Whoever shows whether something records (the tray's stop) is told, outside the capture lock
    // and on the thread that made the change, each time a recording opens, ends or is halted by the
    // tray's stop. One listener; a later one replaces it.
    void on_recording_change(std::function<void()> listener);
    // A watcher told at the same times as that listener (the pages' "mivo://recording-changed"),
    // kept for the state's life beside it.
    void add_recording_watcher(std::function<void()> watcher);
    void recording_changed();

private:
    Clock* clock_;
    std::mutex listener_lock_;
    std::function<void()> listener_;
    std::vector<std::function<void()>> watchers_;
};

}  // namespace mivo::capture::plugin
