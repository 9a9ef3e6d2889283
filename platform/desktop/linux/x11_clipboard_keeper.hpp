// The keeper of the person's clipboard after the program ends, where no clipboard manager runs: X11
// keeps a selection only as long as a client owns it, so the content the program gave back would go
// with the program. The program starts a small process of its own (its own program file with
// kKeepClipboardSwitch), hands it the owner's window and the content over a socket on its standard
// input (never through a file), and the keeper takes the selection, but only while the program's
// window still owns it, so that a copy made meanwhile by another program stays. It serves the
// content as the program did, until another program takes the selection or its X connection ends.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

// As the first argument after the program's path: this process is the keeper (run_x11_clipboard_keeper).
inline constexpr const char* kKeepClipboardSwitch = "--mivo-keep-clipboard";

// What the program hands its keeper.
struct KeeperHandOver {
    std::string display;      // the X display's name
    unsigned long owner = 0;  // the program's window, owner of the selection
    std::string selection;    // "CLIPBOARD"
    std::vector<ClipFormat> formats;
};

std::string keeper_message(const KeeperHandOver& hand_over);
// None when the bytes are not one whole message.
std::optional<KeeperHandOver> read_keeper_message(std::string_view bytes);

// Starts `program` with kKeepClipboardSwitch in a session of its own (its standard output and
// errors to /dev/null), hands it the message and waits at most `limit` for its word. The keeper's
// process id once it owns the selection; fails with a sentence when it did not start, did not
// answer in time (it is ended), or found the selection taken by another program meanwhile.
Result<pid_t> start_clipboard_keeper(const std::string& program, const KeeperHandOver& hand_over,
                                     std::chrono::milliseconds limit);

// The keeper's body, with its standard input the socket: reads the hand-over, takes the selection,
// says so ('k', or 'n' when another program took it meanwhile), and serves it until another program
// takes it (0) or the X connection ends (Xlib ends the process). 2 when the hand-over is not whole or
// the display does not answer.
int run_x11_clipboard_keeper(int fd);

}  // namespace mivo::desktop
