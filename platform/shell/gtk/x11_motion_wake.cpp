/*
 * Sleeps on a thread and an X connection of its own until the pointer moves, then calls one stored
 * callback. The first arm starts the thread; each successful arm stores its callback in poke_, and
 * an eventfd wakes run when none was waiting before. run then asks the server for raw motion and
 * takes the callback out when motion comes, while fire takes it out on the caller's thread, so a
 * callback runs at most once. lock_ guards poke_, state_ and stop_, and callbacks run outside it.
 */
#include "platform/shell/gtk/x11_motion_wake.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>

#include "core/runtime/named_thread.hpp"

namespace mivo::shell::x11 {
namespace {

// The raw motion of every master pointer on the root window, or nothing.
void select_raw_motion(xcb_connection_t* c, xcb_window_t root, bool on) {
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{};
    // Every device: an XInput 2.0 client is sent raw events of the physical (slave) devices only.
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL;
    // Counted in 32-bit words: bits, right behind head in the struct, is that one word, and the
    // request reads both from head's address.
    mask.head.mask_len = 1;
    mask.bits = on ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION : 0;
    xcb_input_xi_select_events(c, root, 1, &mask.head);
    xcb_flush(c);
}

// The connection with XInput 2 and its root window; none where either is missing.
struct Opened {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint8_t opcode = 0;
};
Opened open_with_xinput2(const std::string& display) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version =
        (ext && ext->present) ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr)
                              : nullptr;
    const bool two = version && version->major_version >= 2;
    std::free(version);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!two || !it.rem) {
        xcb_disconnect(c);
        return {};
    }
    return Opened{c, it.data->root, ext->major_opcode};
}

}  // namespace

bool MotionWake::arm(std::function<void()> poke) {
    std::unique_lock lk(lock_);
    if (state_ == State::unstarted) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            state_ = State::unusable;
            return false;
        }
        state_ = State::starting;
        thread_ = spawn_named("mivo-motion-wake", [this] { run(); });
    }
    // The wait gives up the lock so that run can report how its connection went; other callers
    // that come meanwhile wait here for the same result.
    ready_.wait(lk, [this] { return state_ != State::starting; });
    if (state_ != State::running || stop_) return false;
    const bool was_waiting = static_cast<bool>(poke_);
    poke_ = std::move(poke);
    // A poke already waiting has the events asked for: the thread need not be woken.
    if (!was_waiting) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    return true;
}

void MotionWake::fire() {
    std::function<void()> poke;
    {
        std::lock_guard lk(lock_);
        poke.swap(poke_);
    }
    // The thread gives the events up at the next one, or when it is next woken.
    if (poke) poke();
}

void MotionWake::close() {
    {
        std::unique_lock lk(lock_);
        ready_.wait(lk, [this] { return state_ != State::starting; });
        stop_ = true;
        poke_ = nullptr;
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
    }
    // Joined without the lock, which run needs to see stop_. A poke running on the wake's thread
    // must not call close, or the thread would join itself. The descriptor is closed only after
    // the join, since run polls it until it ends.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(lock_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    state_ = State::unusable;
}

void MotionWake::run() {
    Opened x = open_with_xinput2(display_);
    {
        std::lock_guard lk(lock_);
        state_ = x.c ? State::running : State::unusable;
    }
    ready_.notify_all();
    if (!x.c) return;
    bool selected = false;
    for (;;) {
        bool want = false;
        {
            std::lock_guard lk(lock_);
            if (stop_) break;
            want = static_cast<bool>(poke_);
        }
        // Only a change is sent. After a motion the poke is gone and the next round turns the
        // events off, unless the poke armed again at once: then want and selected are both true
        // and no request goes out.
        if (want != selected) {
            select_raw_motion(x.c, x.root, want);
            selected = want;
        }
        bool moved = false;
        // Emptied before the sleep below: xcb may already have read events into its own queue, and
        // poll on the socket would not report those.
        while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) {
            if ((e->response_type & 0x7f) == XCB_GE_GENERIC) {
                auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
                if (ge->extension == x.opcode && ge->event_type == XCB_INPUT_RAW_MOTION) moved = true;
            }
            std::free(e);
        }
        const bool broke = xcb_connection_has_error(x.c) != 0;
        if (moved || broke) {
            std::function<void()> poke;
            {
                std::lock_guard lk(lock_);
                poke.swap(poke_);
                // Set in the same locked step that takes the poke, so a later arm gets false and
                // leaves no callback waiting on a dead connection.
                if (broke) state_ = State::unusable;
            }
            // Called with nothing held: the poke may arm again at once.
            if (poke) poke();
            if (broke) break;
            continue;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(x.c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // One read sets the eventfd back to zero however many writes came; left unread, it would
        // make poll return at once on every round.
        if (fds[1].revents & POLLIN) {
            std::uint64_t n = 0;
            (void)!::read(wake_fd_, &n, sizeof n);
        }
    }
    xcb_disconnect(x.c);
}

}  // namespace mivo::shell::x11
