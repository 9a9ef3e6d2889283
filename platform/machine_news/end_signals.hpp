// The signals with which a desktop session, a service manager or a person asks the program to end:
// SIGTERM (log-out and shutdown, `kill`, `systemctl --user stop`), SIGINT (Ctrl+C in a terminal) and
// SIGHUP (the terminal closed). On Linux they are how the end of the log-on reaches a program; so is
// the session bus closing under it (watch_session_bus_end), which comes the same way.
//
// The handler only notes the signal and writes one byte to a pipe; the thread "mivo-end-signals" reads
// it and calls the program's action once, where any work may be done. A signal that comes after the
// first one ends the process at once by that signal's own default action (nothing is written out any
// more). A signal that was ignored when the program started stays ignored (`nohup mivo` outlives its
// terminal). Child processes start with the default handling again (exec resets caught signals), and
// the signal mask is never changed.
#pragma once
#include <csignal>
#include <functional>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::news {

inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal <n>" for another number.
std::string end_signal_name(int signo);

// What told the program first that the session ends: one of the signals, or its session bus closing.
struct EndCause {
    int signo = 0;  // 0: the session bus closed, no signal
    bool bus_closed() const { return signo == 0; }
    friend bool operator==(const EndCause&, const EndCause&) = default;
};
// The signal's name, or "the session bus closed".
std::string end_cause_text(EndCause cause);

// Catches the three signals, once per process (a later call fails). `on_first` runs on the thread
// "mivo-end-signals" with what came first; the thread ends after it.
Status catch_end_signals(std::function<void(EndCause)> on_first);

// The session bus closed under the program: taken as the first end when nothing came before it (a
// signal after it is a second one); nothing once something did. Safe on any thread.
void note_session_bus_closed();

// The process's shared session-bus connection (GLib's one, which the tray and the desktop's questions
// use), once the desktop has named a bus (never one started for the asking): when the bus closes
// under it, note_session_bus_closed. GLib's own way, a SIGTERM raised in the process, is switched off,
// so the log never says a signal came that nobody sent. The closing is heard on the thread that runs
// the main context that was the calling thread's own when the connection was made (the window loop's).
// Fails with the reason when there is no session bus.
Status watch_session_bus_end();

}  // namespace mivo::news
