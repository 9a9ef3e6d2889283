/*
 * Wires the capture to the real machine and tells listeners when a recording changes. The default
 * environment is a set of callbacks over the data folder, the clocks and one audio backend, which
 * the state then keeps unchanged for its life. Listener registration and notification share a lock
 * of their own, apart from the capture lock.
 */
#include "capture/plugin/capture_state.hpp"

#include <system_error>

#include "capture/encode/capture_clock.hpp"
#include "capture/audio/machine.hpp"
#include "capture/audio/meeting_apps.hpp"
#include "platform/audio/audio.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::capture::plugin {

CaptureEnv default_capture_env(std::shared_ptr<mivo::audio::Backend> sound) {
    CaptureEnv env;
    env.clock = &system_clock();
    env.sound = sound;
    // Runs anew on each call, so a folder deleted while the program runs is made again.
    env.recordings_dir = []() -> Result<std::filesystem::path> {
        auto data = data_dir();
        if (!data) return fail(data.error());
        auto folder = mivo::recordings_dir(*data);
        std::error_code ec;
        make_private_folders(folder, ec);
        if (ec) return fail(ec.message());
        return folder;
    };
    env.capture_ms = [] { return capture_clock_ms(); };
    env.playing_query = status::default_playing_query(sound);
    env.probe_starter = status::default_probe_starter();
    // Holds its own share of the backend, which therefore lives as long as the callback.
    env.playing_apps = [sound] { return audio::detect_meeting_app(*sound).names; };
    env.playing_apps_starter = [](std::function<void()> body) {
        auto t = try_spawn_named("mivo-capture-playing", std::move(body));
        // False tells the caller that the body will not run.
        if (!t) return false;
        t->detach();
        return true;
    };
    env.os_text = [sound] { return audio::windows_version_text(sound->os_version()); };
    env.outputs_text = [sound] { return audio::list_outputs_with_timeout(sound); };
    env.last_words = true;
    return env;
}

// The parameter hides the member and has been moved from by the time clock_ is set, so this->env
// is read instead. That relies on env being declared before clock_.
CaptureState::CaptureState(CaptureEnv env) : env(std::move(env)), clock_(this->env.clock ? this->env.clock : &system_clock()) {}

void CaptureState::on_recording_change(std::function<void()> listener) {
    std::lock_guard lk(listener_lock_);
    listener_ = std::move(listener);
}

void CaptureState::add_recording_watcher(std::function<void()> watcher) {
    std::lock_guard lk(listener_lock_);
    watchers_.push_back(std::move(watcher));
}

// Copies the callbacks under the lock and calls them after releasing it, so a callback may
// register another without deadlock. A listener replaced meanwhile can still get this one call.
void CaptureState::recording_changed() {
    std::function<void()> listener;
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lk(listener_lock_);
        listener = listener_;
        watchers = watchers_;
    }
    if (listener) listener();
    for (const auto& w : watchers) w();
}

}  // namespace mivo::capture::plugin
