// The end of the desktop session, as the program takes it. At log-out and shutdown the session sends
// every program SIGTERM (so do `kill` and `systemctl --user stop`; a closing terminal sends SIGHUP,
// Ctrl+C SIGINT), and the session bus closes. Any of the three signals, or the bus closing under the
// program, is the end of the log-on; the log says which came first and what is being written out:
//   1. no recording may start any more, a stop is refused, the all-day worker leaves its day alone;
//   2. "session_ended" goes into the open recording's last-words note, as the machine news records the
//      end of a log-on (not again when the login manager already said this session was removed);
//   3. the open recording or all-day piece writes out everything it captured (session_end_write_out);
//   4. the application ends with code 0 as a quit does, so the clipboard still served after a
//      dictation goes to the clipboard manager on the way out. The quit guards do not ask: nobody is
//      there to answer.
// Whatever is still running 1.5 s after the signal, the process then ends (code 0 once the recording
// was written out). A second signal ends it at once.
//
// The login manager's news that the machine shuts down or that this session is gone does step 3 when
// it comes before the signal; the program goes on until the signal comes.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/allday/day_worker.hpp"
#include "capture/plugin/capture_state.hpp"
#include "platform/machine_news/end_signals.hpp"
#include "platform/shell/app.hpp"

namespace mivo::app {

inline constexpr std::chrono::milliseconds kSessionEndLimit{1500};

// Catches SIGTERM, SIGINT and SIGHUP for the whole process. Once, early in the entry function: a
// signal before the application runs ends the process with code 0 at once (nothing can be recording).
void catch_session_end_signals();

// The log's line when the session's end reaches the program: what told it, and the file of the
// recording being written out (its name), or that nothing is recording.
std::string session_end_line(news::EndCause cause, const std::optional<std::string>& writing);

struct SessionEndParts {
    std::shared_ptr<capture::plugin::CaptureState> capture;
    std::shared_ptr<allday::DayService> days;
};

// While it lives, the session's end acts on this application and its capture. Made once the
// application is built, before its loop runs; it ends after the loop.
class SessionEndScope {
public:
    SessionEndScope(shell::App& app, SessionEndParts parts);
    ~SessionEndScope();
    SessionEndScope(const SessionEndScope&) = delete;
    SessionEndScope& operator=(const SessionEndScope&) = delete;
};

// The end's work (steps 1 to 4 above) on the application of the live scope; what a signal or the
// session bus closing does.
void end_session(news::EndCause cause);

}  // namespace mivo::app
