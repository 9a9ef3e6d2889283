// The speech-scan child is background work: it runs at the lowest priority, so that beside
// programs that want every core it takes only what they leave.
#pragma once
#include <sys/types.h>

#include <string>

namespace mivo::capture {

// Lowers a process (0: the calling one) to the lowest priority: nice 19, and the scheduling group of
// its session (where the system groups processes by session) niced to 19 as well; without that, its
// nice would count only against the other processes of its session, not against other programs. The
// calling process first starts a session of its own, unless it leads one; another process is expected
// to lead one already (started with POSIX_SPAWN_SETSID). Gives the first step that failed, in a
// sentence, or an empty text; the steps after a failed one are still taken.
std::string lower_to_background_priority(pid_t pid = 0);

}  // namespace mivo::capture
