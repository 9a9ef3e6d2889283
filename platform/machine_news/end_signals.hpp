// The signals with which a desktop session, a service manager or a person asks the program to end:
// SIGTERM (log-out and shutdown, `kill`, `systemctl --user stop`), SIGINT (Ctrl+C in a terminal) and
// SIGHUP (the terminal closed). On Linux they are how the end of the log-on reaches a program.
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

// Catches the three signals, once per process (a later call fails). `on_first` runs on the thread
// "mivo-end-signals" with the first signal's number; the thread ends after it.
Status catch_end_signals(std::function<void(int signo)> on_first);

}  // namespace mivo::news
