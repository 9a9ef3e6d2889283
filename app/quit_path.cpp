/*
 * Takes each request to end, restart or install through one decision, and undoes what an
 * unfinished install left behind. A request first meets the recording check, then a grant from the
 * guards, which closes the capture gate; only then is the shell or the pages told. Installs for a
 * quit or an idle moment also start a timer thread that acts if the pages report nothing. The
 * flags are shared by requests, timers and reports, so the order in which they are raised, read
 * and lowered matters.
 */
#include "app/quit_path.hpp"

#include <cstdlib>
#include <system_error>

#include "app/tray_after_update_marker.hpp"
#include "app/launch_links.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "platform/shell/relaunch.hpp"

namespace mivo::app {

Result<std::filesystem::path> running_program_file() { return shell::started_program_file(); }

// The first argument stays whatever it looks like, since it names the program: {"mivo", "mivo:x",
// "-a"} becomes {"mivo", "-a"}.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (i == 0 || !is_launch_link(args[i])) out.push_back(args[i]);
    return out;
}

void keep_hidden_main_hidden(shell::App& app, const std::optional<std::filesystem::path>& marker,
                             std::string_view version) {
    if (!marker || version.empty()) return;
    auto main = app.window("main");
    if (!main) return;
    auto visible = main->is_visible();
    // A failed visibility query writes no marker, so the window is taken as shown.
    if (visible && !*visible) write_come_back_marker(*marker, version);
}

// The guards keep references to `flags` and `handover`, which is why those two are declared before
// them. A clock that is passed in is not owned and must outlive this object.
QuitPath::QuitPath(QuitPathParts parts)
    : handover(parts.clock ? *parts.clock : system_clock()),
      guards(flags, handover, parts.capture ? parts.capture : std::make_shared<GateOnlyCapture>()),
      clock_(parts.clock ? parts.clock : &system_clock()),
      marker_path_(parts.marker_path ? std::move(parts.marker_path) : [] { return come_back_to_tray(); }),
      program_file_(parts.program_file ? std::move(parts.program_file) : running_program_file),
      version_(std::move(parts.version)),
      dictation_(parts.dictation ? parts.dictation : std::make_shared<IdleDictation>()) {}

QuitPath::~QuitPath() {
    std::vector<std::thread> threads;
    {
        // The threads are taken out under the lock but joined outside it: each needs this lock to
        // see `stopping_` and to count itself out. The wake-up below cuts their waits short.
        std::lock_guard lk(thread_lock_);
        stopping_ = true;
        threads.swap(threads_);
    }
    thread_cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void QuitPath::set_dictation(std::shared_ptr<DictationActivity> dictation) {
    std::lock_guard lk(dictation_lock_);
    // Null is ignored, so `dictation_` always points at something and idle_install can use it
    // unchecked.
    if (dictation) dictation_ = std::move(dictation);
}

bool QuitPath::handle_quit_request(shell::App& app, QuitReason reason) {
    // Recording guard: read without a lock; the grants below re-check under the capture lock.
    if (guards.capture()->capture_is_active() || handover.recent_activity()) {
        refuse_quit(app, reason.kind);
        return false;
    }
    switch (reason.kind) {
        case QuitKind::Quit:
            // The exchange takes the armed mark, so of two quits at once only one becomes the
            // install.
            if (flags.update_armed.exchange(false)) {
                if (guards.quit_guard_pending()) {
                    start_update_install(app, "quit");
                    return true;
                }
                // The install was refused, so the mark goes back up and a later quit can still
                // become the install.
                flags.update_armed.store(true);
                refuse_quit(app, reason.kind);
                return false;
            }
            if (guards.quit_guard()) {
                app.exit(0);
                return true;
            }
            refuse_quit(app, reason.kind);
            return false;
        case QuitKind::Restart:
            if (guards.quit_guard()) {
                keep_hidden_main_hidden(app, marker_path_(), version_);
                app.restart();
                return true;
            }
            refuse_quit(app, reason.kind);
            return false;
        case QuitKind::Press:
            // A press needs no armed mark, but lowers it once granted, so that a following quit
            // does not offer the same install again. No timer is started for it.
            if (guards.quit_guard_pending()) {
                flags.update_armed.store(false);
                (void)app.emit(kInstallUpdateEvent, nlohmann::json("press"));
                return true;
            }
            refuse_quit(app, reason.kind);
            return false;
        case QuitKind::Idle:
            return idle_install(app, reason.version);
    }
    return false;
}

// Installs only while nobody is using the program: main window hidden or absent, an update armed,
// no dictation now or just before. Each refusal after the pending flag is raised must lower it
// again, or it would stay up with no install behind it.
bool QuitPath::idle_install(shell::App& app, const std::string& version) {
    if (auto main = app.window("main")) {
        auto visible = main->is_visible();
        // A visibility that cannot be read counts as visible, and the install waits.
        if (!visible || *visible) return false;
    }
    if (!flags.update_armed.load()) return false;
    flags.idle_install_pending.store(true);
    std::shared_ptr<DictationActivity> dictation;
    {
        // The pointer is copied so that the calls below run without the lock and the object lives
        // through them, even if set_dictation replaces it.
        std::lock_guard lk(dictation_lock_);
        dictation = dictation_;
    }
    // The flag is raised before the engine's presses are read; the engine counts a press before it
    // reads the flag: either this sees the press, or the press sees the flag and is dropped.
    std::uint64_t presses = dictation->presses_in_flight(app);
    if (presses != 0 || dictation->dictation_current(app)) {
        flags.idle_install_pending.store(false);
        return false;
    }
    std::int64_t now = std::max<std::int64_t>(0, clock_->wall_ms());
    // A last dictation later than the wall clock (the clock was set back) gives 0 and so counts as
    // too soon. With the last one at 100000 ms, 129999 is refused and 130000 goes ahead.
    std::int64_t elapsed = std::max<std::int64_t>(0, now - dictation->last_dictation_ms(app));
    if (elapsed <= kIdleAfterDictationMs) {
        flags.idle_install_pending.store(false);
        return false;
    }
    if (!guards.quit_guard_pending()) {
        flags.idle_install_pending.store(false);
        return false;
    }
    // The mark was only read above; a quit or press may have taken it since. By now the gate is
    // closed too, so the guards undo both instead of the flag alone being lowered.
    if (!flags.update_armed.exchange(false)) {
        guards.clear_idle_install_pending();
        return false;
    }
    // Written before the pages are told, so the marker is in place when the install begins; a
    // failed install deletes it again.
    if (auto path = marker_path_()) write_come_back_marker(*path, version);
    start_update_install(app, "idle");
    return true;
}

void QuitPath::refuse_quit(shell::App& app, QuitKind kind) {
    if (kind == QuitKind::Idle) return;
    show_main_window(app);
    (void)app.emit(kTrayEvent, nlohmann::json(std::string(kQuitWhileRecording)));
}

void QuitPath::start_update_install(shell::App& app, std::string_view how) {
    bool idle = how == "idle";
    // Lowered before the event goes out: lowering it later could wipe the pages' report, and a
    // mark left from an earlier install would keep the timer from releasing this one.
    if (idle) flags.install_running.store(false);  // this install has not reported yet
    (void)app.emit(kInstallUpdateEvent, nlohmann::json(std::string(how)));
    if (how != "quit" && !idle) return;
    std::lock_guard lk(thread_lock_);
    // Once the destructor has taken the list, nobody would join a new thread.
    if (stopping_) return;
    try {
        ++running_;
        if (idle)
            threads_.push_back(spawn_named("mivo-install-idle", [this] { release_unreported_idle_install(); }));
        else
            threads_.push_back(spawn_named("mivo-install-quit", [this, &app] { quit_after_install_delay(app); }));
    } catch (const std::system_error&) {
        log_error("app", "failed to spawn thread");
        std::abort();
    }
}

void QuitPath::quit_after_install_delay(shell::App& app) {
    {
        std::unique_lock lk(thread_lock_);
        clock_->wait_for(lk, thread_cv_, kInstallQuitDelay, [this] { return stopping_; });
        if (stopping_) {
            --running_;
            return;
        }
    }
    // Called without the thread lock: if an update was armed again meanwhile, this quit starts
    // another install, and start_update_install takes that lock itself. The request passes the
    // recording check anew, so it can still be refused.
    if (!flags.install_running.load()) handle_quit_request(app, QuitReason::quit());
    std::lock_guard lk(thread_lock_);
    --running_;
}

// An idle install that the pages never report on (no page listens, or it went away) must not keep
// the capture closed and dictation refused for good: after the limit it is released as a failed one.
void QuitPath::release_unreported_idle_install() {
    {
        std::unique_lock lk(thread_lock_);
        clock_->wait_for(lk, thread_cv_, kIdleInstallReportLimit, [this] { return stopping_; });
        if (stopping_) {
            --running_;
            return;
        }
    }
    // Both are checked because a reported install keeps the pending flag up while it runs, and one
    // reported as failed has lowered it already; neither needs a release.
    if (!flags.install_running.load() && flags.idle_install_pending.load()) {
        log_warning("updater", "the idle update install was not reported within " + std::to_string(kIdleInstallReportLimit.count()) +
             " s; recordings and dictation are allowed again");
        update_install_running(false);
    }
    std::lock_guard lk(thread_lock_);
    --running_;
}

// Counts the timers of idle installs as well as the delayed quits.
int QuitPath::quit_threads_running() const {
    std::lock_guard lk(thread_lock_);
    return running_;
}

// Called with false, this is the one undo for a failed install, whether the pages report it or the
// idle timer gives up.
void QuitPath::update_install_running(bool running) {
    flags.install_running.exchange(running);
    if (running) return;
    guards.clear_idle_install_pending();
    delete_marker();
}

void QuitPath::delete_marker() const {
    if (auto path = marker_path_()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

// An error tells only that the program file is unknown or gone, checked before the gate is closed.
// A restart refused for a recording still returns success; the person learns of it from the main
// window.
Status QuitPath::request_restart(shell::App& app) {
    auto program = program_file_();
    if (!program) return fail(program.error());
    std::error_code ec;
    auto st = std::filesystem::status(*program, ec);
    if (ec || !std::filesystem::exists(st)) return fail(program->string() + " is no longer there");
    (void)handle_quit_request(app, QuitReason::restart());
    return {};
}

}  // namespace mivo::app
