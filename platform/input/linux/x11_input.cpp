/*
 * Turns X server input into InputEvent callbacks, and answers key-state and injection requests,
 * over two separate display connections. The hook connection belongs to one thread: install_hooks
 * opens it, wait_message pumps its raw events to the callbacks, and remove_hooks closes it with
 * the last hook. The query connection opens on first use and serves keys_down, send_keys and
 * send_menu_mask under query_m_. Injection and pump meet in atomics: the mask key's code and the
 * counts of injected keys not yet seen. A pipe carries posted messages into the poll of
 * wait_message.
 */
#include "platform/input/linux/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>


namespace mivo::input {
namespace {

// Reported for a key whose symbol has no entry in virtual_key_of, so callbacks still hear that
// some key moved.
constexpr std::uint32_t kOtherKey = 0xFF;

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

// The virtual key of a key symbol; AltGr is told apart by the caller.
std::uint32_t virtual_key_of(KeySym s) {
    // Meta counts as Alt, and the AltGr symbols share 0xA5 with right Alt, which is why
    // KeyCodeInfo carries a separate altgr flag.
    switch (s) {
        case XK_Control_L: return 0xA2;
        case XK_Control_R: return 0xA3;
        case XK_Alt_L:
        case XK_Meta_L: return 0xA4;
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch: return 0xA5;
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Super_L: return 0x5B;
        case XK_Super_R: return 0x5C;
        case XK_space: return 0x20;
        case XK_Return: return 0x0D;
        case XK_Tab: return 0x09;
        case XK_Escape: return 0x1B;
        case XK_BackSpace: return 0x08;
        default: break;
    }
    // Letters of either case give the upper-case code: XK_c is 'A' + 2, or 0x43. Capital and digit
    // symbols already equal their ASCII codes.
    if (s >= XK_a && s <= XK_z) return static_cast<std::uint32_t>('A' + (s - XK_a));
    if (s >= XK_A && s <= XK_Z) return static_cast<std::uint32_t>(s);
    if (s >= XK_0 && s <= XK_9) return static_cast<std::uint32_t>(s);
    return kOtherKey;
}

// Goes the other way for keys_down and send_keys. Letters map to the lower-case symbol, so 0x43
// gives XK_c; NoSymbol tells the caller that the key cannot be looked up.
KeySym keysym_of_virtual_key(std::uint32_t vk) {
    switch (vk) {
        case 0xA2: return XK_Control_L;
        case 0xA3: return XK_Control_R;
        case 0xA4: return XK_Alt_L;
        case 0xA5: return XK_Alt_R;
        case 0xA0: return XK_Shift_L;
        case 0xA1: return XK_Shift_R;
        case 0x5B: return XK_Super_L;
        case 0x5C: return XK_Super_R;
        case 0x2D: return XK_Insert;
        default: break;
    }
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    return NoSymbol;
}

// Filled per key code by fill_keycodes, so pump_events needs no symbol lookup per event. The
// defaults also serve a code outside the table.
struct KeyCodeInfo {
    std::uint32_t vk = kOtherKey;
    bool altgr = false;
};

// install_hooks, remove_hooks and wait_message use hook_dpy_ and callbacks_ without a lock, so
// they must share one thread. The other overrides may be called from elsewhere.
class X11Input final : public InputLayer {
public:
    X11Input() {
        // Non-blocking ends keep post_message from stalling on a full pipe. A failed pipe2 leaves
        // both ends at -1, which install_hooks checks.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~X11Input() override {
        if (hook_dpy_) XCloseDisplay(hook_dpy_);
        if (query_dpy_) XCloseDisplay(query_dpy_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    std::string name() const override { return "linux"; }

    Result<std::uint64_t> install_hooks(InputCallback callback) override {
        // Starts from the general refusal, which the Wayland and no-display branches narrow. The
        // value is not reset on success, so it has meaning only after a failed install.
        refusal_.store(HookRefusal::refused);
        if (wayland_session()) {
            refusal_.store(HookRefusal::wayland);
            return fail("this is a Wayland session, which shows no program the keys pressed in other programs");
        }
        // Without the pipe no message could make wait_message return.
        if (wake_[0] < 0) return fail("the hook thread's wake-up pipe could not be made");
        // The first hook opens the connection and later ones share it, so the key table and the
        // XTest device id are read once per connection.
        if (!hook_dpy_) {
            auto opened = open_display();
            if (!opened) {
                refusal_.store(HookRefusal::no_display);
                return fail(opened.error());
            }
            hook_dpy_ = *opened;
            if (!xi_ready(hook_dpy_, xi_opcode_)) {
                XCloseDisplay(hook_dpy_);
                hook_dpy_ = nullptr;
                return fail("the X display offers no XInput 2");
            }
            fill_keycodes();
            xtest_keyboard_ = xtest_keyboard(hook_dpy_);
            // Injections made while no hook listened were never counted down. Left in place, they
            // would mark later XTest keys from other programs as ours.
            for (auto& n : pending_injected_) n.store(0);
        }
        if (!select_raw(true)) return fail("the X display refused the raw key and button events");
        const auto id = next_id_++;
        callbacks_[id] = std::move(callback);
        return id;
    }

    HookRefusal hook_refusal() const override { return refusal_.load(); }

    // Dropping the last callback closes the connection; the next install_hooks then opens a new
    // one and rereads the keyboard mapping.
    void remove_hooks(std::uint64_t hooks) override {
        callbacks_.erase(hooks);
        if (callbacks_.empty() && hook_dpy_) {
            select_raw(false);
            XCloseDisplay(hook_dpy_);
            hook_dpy_ = nullptr;
        }
    }

    ThreadMessage wait_message() override {
        for (;;) {
            // Xlib may already hold events it has read from the socket, and poll cannot see those.
            // Draining them before each wait keeps them from sitting until the next input arrives.
            if (hook_dpy_) pump_events();
            // poll skips negative descriptors, so a connection that is not open never reports.
            std::array<pollfd, 2> fds{pollfd{wake_[0], POLLIN, 0}, pollfd{hook_dpy_ ? ConnectionNumber(hook_dpy_) : -1, POLLIN, 0}};
            const int n = poll(fds.data(), fds.size(), -1);
            if (n < 0) continue;
            if (fds[0].revents & POLLIN) {
                unsigned char b = 0;
                // One byte is one message. Further bytes stay in the pipe for the next call, so
                // messages come out in the order they went in.
                if (read(wake_[0], &b, 1) == 1) return b == 1 ? ThreadMessage::rehook : ThreadMessage::quit;
            }
        }
    }

    void post_message(ThreadMessage message) override {
        // The encoding must match wait_message, which reads 1 as rehook and any other byte as
        // quit.
        const unsigned char b = message == ThreadMessage::rehook ? 1 : 0;
        if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    }

    // Bit i of the result answers keys[i], and entries past the 64th are ignored. Asked for left
    // Ctrl and the middle button with only the button down, it returns 0b10. Without a display it
    // returns 0, the same as nothing held.
    std::uint64_t keys_down(std::span<const std::uint32_t> keys) override {
        std::lock_guard g(query_m_);
        Display* d = query_display();
        if (!d) return 0;
        char keymap[32] = {};
        XQueryKeymap(d, keymap);
        std::uint64_t buttons = 0;  // bit b: X button b down
        bool buttons_read = false;
        std::uint64_t out = 0;
        for (std::size_t i = 0; i < keys.size() && i < 64; ++i) {
            const std::uint32_t vk = keys[i];
            bool down = false;
            if (vk == kMiddleButtonKey || vk == kBackButtonKey || vk == kForwardButtonKey) {
                // Buttons need further requests to the server, so they are fetched once per call
                // at most, and only when a button is asked about.
                if (!buttons_read) {
                    buttons = pointer_buttons(d);
                    buttons_read = true;
                }
                // X numbers the back and forward buttons 8 and 9, because 4 to 7 are the scroll
                // directions.
                const int x_button = vk == kMiddleButtonKey ? 2 : vk == kBackButtonKey ? 8 : 9;
                down = (buttons >> x_button) & 1;
            } else if (const KeySym s = keysym_of_virtual_key(vk); s != NoSymbol) {
                const KeyCode code = XKeysymToKeycode(d, s);
                // The keymap has one bit per key code: code 37 is bit 5 of byte 4. Code 0 means
                // that no key carries the symbol.
                if (code != 0) down = (keymap[code / 8] >> (code % 8)) & 1;
            }
            if (down) out |= std::uint64_t{1} << i;
        }
        return out;
    }

    // The raw events of every key and button reach the hook connection whatever the callbacks make
    // of them; each is a move.
    bool on_keys_moved(std::function<void()> moved) override {
        // Must not be reached from inside the moved function itself: tell_moved holds this mutex
        // then, and it is not recursive.
        std::lock_guard g(moved_m_);
        moved_ = std::move(moved);
        return true;
    }

    std::optional<Elevation> foreground() override { return Elevation::ordinary; }

    // Stops at the first stroke it cannot send and returns how many went before it. Ctrl down, C
    // down and then a key without a code gives 2.
    std::size_t send_keys(std::span<const KeyStroke> strokes) override {
        std::lock_guard g(query_m_);
        Display* d = query_display();
        if (!d || !query_xtest_) return 0;
        std::size_t sent = 0;
        for (const auto& k : strokes) {
            const KeySym s = keysym_of_virtual_key(k.key);
            const KeyCode code = s == NoSymbol ? 0 : XKeysymToKeycode(d, s);
            if (code == 0) break;
            // The hook thread tells these apart from the same keys pressed on a keyboard.
            pending_injected_[code].fetch_add(1);
            // The count goes up before the request, since the hook thread may see the raw event
            // before this thread gets any further. A failed request takes it back.
            if (!XTestFakeKeyEvent(d, code, k.down ? True : False, CurrentTime)) {
                pending_injected_[code].fetch_sub(1);
                break;
            }
            ++sent;
        }
        // Waits until the server has processed the strokes, not only until they have left the
        // buffer.
        XSync(d, False);
        return sent;
    }

    // The mask key needs no entry in pending_injected_, because pump_events knows it by its key
    // code alone. A zero mask_code_ means that XTest or an unmapped key code was not found.
    bool send_menu_mask() override {
        std::lock_guard g(query_m_);
        Display* d = query_display();
        if (!d || mask_code_ == 0) return false;
        const bool ok = XTestFakeKeyEvent(d, mask_code_, True, CurrentTime) && XTestFakeKeyEvent(d, mask_code_, False, CurrentTime);
        XFlush(d);
        return ok;
    }

private:
    static Result<Display*> open_display() {
        // Read here only to catch an empty name and to word the error; XOpenDisplay(nullptr) looks
        // DISPLAY up itself.
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return fail("there is no X display (DISPLAY is not set)");
        Display* d = XOpenDisplay(nullptr);
        if (!d) return fail(std::string("the X display ") + name + " does not answer");
        return d;
    }

    // Fills opcode, which pump_events compares with each generic event to leave out those of other
    // extensions. XIQueryVersion announces version 2.0 to the server, which has to come before
    // other XInput 2 requests.
    static bool xi_ready(Display* d, int& opcode) {
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
        int major = 2, minor = 0;
        return XIQueryVersion(d, &major, &minor) == Success;
    }

    // The query connection, opened on first use (query_m_ held).
    Display* query_display() {
        // One failed attempt is final for the life of the layer, so later queries return at once
        // instead of trying to connect again.
        if (query_dpy_ || query_failed_) return query_dpy_;
        auto opened = open_display();
        if (!opened) {
            query_failed_ = true;
            return nullptr;
        }
        query_dpy_ = *opened;
        int opcode = 0;
        query_xi_ = xi_ready(query_dpy_, opcode);
        int ev = 0, err = 0, major = 0, minor = 0;
        if (XTestQueryExtension(query_dpy_, &ev, &err, &major, &minor)) {
            query_xtest_ = true;
            mask_code_ = spare_keycode(query_dpy_);
        }
        // The hook thread reads this copy without query_m_. It is 0 when there is no spare code, a
        // value pump_events rules out.
        injected_code_.store(mask_code_);
        return query_dpy_;
    }

    // A key code that no key symbol is mapped to: pressing it types nothing.
    static KeyCode spare_keycode(Display* d) {
        int min = 0, max = 0;
        XDisplayKeycodes(d, &min, &max);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
        if (!map) return 0;
        KeyCode found = 0;
        // The map holds per symbols for each code, starting at min. With min 8 and per 7, code 255
        // owns entries 1729 to 1735, and all of them must be NoSymbol. The highest such code wins;
        // 0, which is no valid key code, means none.
        for (int code = max; code >= min && found == 0; --code) {
            bool empty = true;
            for (int j = 0; j < per; ++j)
                if (map[(code - min) * per + j] != NoSymbol) empty = false;
            if (empty) found = static_cast<KeyCode>(code);
        }
        XFree(map);
        return found;
    }

    // The slave keyboard that carries XTest's keys; -1 when there is none.
    static int xtest_keyboard(Display* d) {
        int n = 0;
        // A raw event names its slave device in sourceid, so this id lets the pump tell XTest keys
        // from those of a real keyboard.
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
        if (!devices) return -1;
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i)
            if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST"))
                found = devices[i].deviceid;
        XIFreeDeviceInfo(devices);
        return found;
    }

    // Gives X button b as bit b, so the middle button is 1 << 2. XIQueryPointer allocates the
    // mask, which is freed here, and its length is in bytes, hence b / 8 in the loop bound.
    std::uint64_t pointer_buttons(Display* d) {
        if (!query_xi_) return 0;
        int device = 0;
        XIGetClientPointer(d, None, &device);
        Window root_ret, child;
        double rx, ry, wx, wy;
        XIButtonState buttons{};
        XIModifierState mods{};
        XIGroupState group{};
        if (!XIQueryPointer(d, device, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
            return 0;
        std::uint64_t out = 0;
        for (int b = 0; b < 64 && b / 8 < buttons.mask_len; ++b)
            if (XIMaskIsSet(buttons.mask, b)) out |= std::uint64_t{1} << b;
        XFree(buttons.mask);
        return out;
    }

    // X key codes run from 8 to 255. Each takes its symbol from group 0, level 0, so what a key
    // reports does not depend on Shift or the active layout group.
    void fill_keycodes() {
        for (int code = 8; code < 256; ++code) {
            const KeySym s = XkbKeycodeToKeysym(hook_dpy_, static_cast<KeyCode>(code), 0, 0);
            keycodes_[code].vk = virtual_key_of(s);
            keycodes_[code].altgr = s == XK_ISO_Level3_Shift || s == XK_Mode_switch;
        }
    }

    // An empty mask cancels the earlier selection, which is how remove_hooks stops the events.
    bool select_raw(bool on) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on) {
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
        }
        XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
        const Status st = XISelectEvents(hook_dpy_, DefaultRootWindow(hook_dpy_), &mask, 1);
        XFlush(hook_dpy_);
        return st == Success;
    }

    // Runs the callbacks on the pumping thread in ascending id order, oldest hook first. A slow
    // callback holds up the events behind it.
    void deliver(const InputEvent& e) {
        for (auto& [id, cb] : callbacks_) cb(e);
    }

    void pump_events() {
        while (hook_dpy_ && XPending(hook_dpy_) > 0) {
            XEvent ev;
            XNextEvent(hook_dpy_, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
            // XInput 2 data is fetched apart from the event, and each successful fetch needs the
            // XFreeEventData further down.
            if (!XGetEventData(hook_dpy_, &ev.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const int type = ev.xcookie.evtype;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                const bool down = type == XI_RawKeyPress;
                const int code = raw->detail;
                // The mask key is known by its code alone, other injected keys by the XTest device
                // plus an outstanding count.
                bool injected = code != 0 && static_cast<KeyCode>(code) == injected_code_.load();
                // A key that send_keys made comes from the XTest keyboard while one is owed.
                if (!injected && code > 0 && code < 256 && raw->sourceid == xtest_keyboard_) {
                    int owed = pending_injected_[code].load();
                    // A failed exchange reloads owed, so the loop ends with one count claimed and
                    // owed still above 0, or with owed at 0. A press and release from send_keys
                    // make the count 2; two raw events use it up, and a third XTest key counts as
                    // ordinary.
                    while (owed > 0 && !pending_injected_[code].compare_exchange_weak(owed, owed - 1)) {}
                    injected = owed > 0;
                }
                const KeyCodeInfo info = code >= 0 && code < 256 ? keycodes_[code] : KeyCodeInfo{};
                // The mask key has no symbol, so the table would give 0xFF. It is reported as
                // 0xE8, the code SimInput also queues for its mask.
                if (injected && static_cast<KeyCode>(code) == injected_code_.load()) {
                    deliver(InputEvent{down ? InputKind::key_down : InputKind::key_up, 0xE8, true, false, 0});
                } else if (injected) {
                    deliver(InputEvent{down ? InputKind::key_down : InputKind::key_up, info.vk, true, false, 0});
                } else {
                    // AltGr is the phantom left Ctrl and the right Alt key, as on the desktop it stands for.
                    if (info.altgr) deliver(InputEvent{InputKind::altgr_control, 0, false, down, 0});
                    deliver(InputEvent{down ? InputKind::key_down : InputKind::key_up, info.vk, false, false, 0});
                }
            } else if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
                std::uint64_t button = 0;
                if (raw->detail == 2) button = 2;
                else if (raw->detail == 8) button = 3;
                else if (raw->detail == 9) button = 4;
                // Other buttons, such as the left one, are not delivered, though tell_moved still
                // runs for them.
                if (button != 0)
                    deliver(InputEvent{type == XI_RawButtonPress ? InputKind::mouse_down : InputKind::mouse_up, 0, false,
                                       false, button});
            }
            // raw points into the data released here; type is a copy and stays usable below.
            XFreeEventData(hook_dpy_, &ev.xcookie);
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease || type == XI_RawButtonPress ||
                type == XI_RawButtonRelease)
                tell_moved();
        }
    }

    void tell_moved() {
        std::lock_guard g(moved_m_);
        if (moved_) moved_();
    }

    // Hook thread only.
    Display* hook_dpy_ = nullptr;
    int xi_opcode_ = 0;
    std::map<std::uint64_t, InputCallback> callbacks_;
    std::uint64_t next_id_ = 1;
    std::array<KeyCodeInfo, 256> keycodes_{};
    int xtest_keyboard_ = -1;
    // Any thread.
    int wake_[2] = {-1, -1};
    std::atomic<HookRefusal> refusal_{HookRefusal::refused};
    std::atomic<KeyCode> injected_code_{0};
    // Indexed by key code: keys sent by send_keys and not yet matched to a raw event.
    std::array<std::atomic<int>, 256> pending_injected_{};
    std::mutex moved_m_;  // held while moved_ runs, so that replacing it waits for a call in flight
    std::function<void()> moved_;
    std::mutex query_m_;
    Display* query_dpy_ = nullptr;
    bool query_failed_ = false;
    bool query_xi_ = false;
    bool query_xtest_ = false;
    KeyCode mask_code_ = 0;
};

}  // namespace

std::shared_ptr<InputLayer> open_x11_input() {
    auto layer = std::make_shared<X11Input>();
    // Find the menu-mask key before the first hook sees input, so our own injections are known.
    (void)layer->keys_down({});
    return layer;
}

// Probes on a connection of its own and closes it before returning, so nothing is shared with a
// layer opened later.
bool x11_input_available() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int opcode = 0, ev = 0, err = 0;
    // XTest's version numbers are not needed, so both are written into opcode.
    bool ok = XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) && XTestQueryExtension(d, &ev, &err, &opcode, &opcode);
    XCloseDisplay(d);
    return ok;
}

}  // namespace mivo::input
