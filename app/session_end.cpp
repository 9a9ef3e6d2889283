#include "app/session_end.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/accessibility_for_run.hpp"
#include "app/delivery_desktop.hpp"
#include "capture/lastwords/last_words.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/plugin/session_end_write_out.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "platform/machine_news/end_signals.hpp"
#include "platform/machine_news/machine_news.hpp"

namespace mivo::app {
namespace {

enum class Phase { before_run, running, after_run };

struct Live {
    std::mutex lock;  // held while the session's end acts, so the scope cannot end under it
    Phase phase = Phase::before_run;
    shell::App* app = nullptr;
    SessionEndParts parts;
    bool ended_heard = false;  // the login manager said this session was removed
};

Live& live() {
    static Live l;
    return l;
}

std::atomic<bool> g_written_out{false};

// Ends the process once the limit has passed, whatever still runs then.
void arm_deadline() {
    auto t = try_spawn_named("mivo-end-deadline", [] {
        system_clock().sleep_for(kSessionEndLimit);
        const bool written = g_written_out.load();
        log_error("session", std::string("the program did not end within ") + std::to_string(kSessionEndLimit.count()) +
             " ms of the signal; ending it now" + (written ? "" : " (the recording was not written out)"));
        std::_Exit(written ? 0 : 1);
    });
    if (t) t->detach();
}

void write_out(const SessionEndParts& parts) {
    if (!parts.capture) return;
    if (auto st = capture::plugin::write_out_open_recording(*parts.capture); !st)
        log_error("session", "writing out the recording at the end of the session failed: " + st.error());
}

// The login manager's news that the session ends, after the note has it.
void on_session_end_news(std::string_view what) {
    Live& l = live();
    std::lock_guard g(l.lock);
    if (what == "session_ended") l.ended_heard = true;
    if (l.phase == Phase::running) write_out(l.parts);
}

// The file the open recording (a meeting or the all-day piece) writes, by its name.
std::optional<std::string> file_being_written(const SessionEndParts& parts) {
    if (!parts.capture) return std::nullopt;
    const auto status = capture::plugin::capture_status(*parts.capture);
    if (!status.path) return std::nullopt;
    return std::filesystem::path(*status.path).filename().string();
}

}  // namespace

void catch_session_end_signals() {
    if (auto st = news::catch_end_signals(end_session); !st) log_warning("session", st.error());
}

std::string session_end_line(news::EndCause cause, const std::optional<std::string>& writing) {
    std::string line = news::end_cause_text(cause) + ": the session ends; ";
    if (writing) return line + "writing out the recording " + *writing + " and ending";
    return line + "nothing is recording; ending";
}

SessionEndScope::SessionEndScope(shell::App& app, SessionEndParts parts) {
    news::set_session_end_action(on_session_end_news);
    Live& l = live();
    std::lock_guard g(l.lock);
    l.app = &app;
    l.parts = std::move(parts);
    l.phase = Phase::running;
}

SessionEndScope::~SessionEndScope() {
    Live& l = live();
    std::lock_guard g(l.lock);
    l.app = nullptr;
    l.parts = {};
    l.phase = Phase::after_run;
}

void end_session(news::EndCause cause) {
    Live& l = live();
    std::lock_guard g(l.lock);
    if (l.phase == Phase::before_run) std::_Exit(0);
    log_info("session", session_end_line(cause, l.phase == Phase::running ? file_being_written(l.parts) : std::nullopt));
    arm_deadline();
    if (l.phase == Phase::after_run) {  // already on its way out
        g_written_out.store(true);
        return;
    }
    if (l.parts.capture) capture::plugin::close_capture_for_exit(*l.parts.capture, l.parts.days.get());
    // The note hears the end of the log-on as the machine news records it.
    if (!l.ended_heard) lastwords::heard_machine_news("session_ended", std::nullopt);
    write_out(l.parts);
    g_written_out.store(true);
    // Before anything that may outlast the deadline: a switch left on would outlive the session.
    give_accessibility_back();
    l.app->exit(0);
}

}  // namespace mivo::app
