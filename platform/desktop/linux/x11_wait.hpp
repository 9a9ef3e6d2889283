// Waiting for what an Xlib connection brings, beside a wake pipe. Xlib reads the socket inside many
// of its calls (XFlush among them) and keeps what it read in its own queue, where a poll() of the
// socket does not see it: a loop that flushed after its last look at the queue would sleep over an
// event already read. This wait flushes and reads first, and sleeps only when Xlib holds nothing.
#pragma once
#include <X11/Xlib.h>

namespace mivo::desktop {

enum class XWake { display, wake, timeout };

// Returns at once with `display` when Xlib has events queued; otherwise waits up to `timeout_ms`
// (-1: without limit) for the display's socket or `wake_fd` (negative: none) to be readable, and
// says which was. The wake bytes are left for the caller to read.
XWake wait_for_display(Display* d, int wake_fd, int timeout_ms);

}  // namespace mivo::desktop
