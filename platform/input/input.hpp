// The input layer: global key and mouse hooks, the physical key state, the foreground window and the
// injection of the menu mask. Keys are Windows virtual-key codes (0xA2 left Ctrl, 0x5B left Win, ...),
// mouse buttons are numbered 2 middle, 3 back, 4 forward, whatever the backend.
//
// Hooks belong to one thread, the hook thread: it installs them, then waits in wait_message(), which
// runs the hooks' callbacks as input arrives and returns when another thread posts a message.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::input {

enum class InputKind : std::uint8_t {
    key_down = 0,
    key_up = 1,
    altgr_control = 2,  // the phantom left Ctrl that goes with AltGr (down or up in `down`)
    mouse_down = 3,
    mouse_up = 4,
};

struct InputEvent {
    InputKind kind = InputKind::key_down;
    std::uint32_t key = 0;      // key events: the virtual key
    bool injected = false;      // key events: made by a program rather than a device
    bool down = false;          // altgr_control
    std::uint64_t button = 0;   // mouse events
};

// Runs on the hook thread for every key event and every middle, back and forward button event; it must
// return quickly and never block. Input is passed on to the desktop whatever it does.
using InputCallback = std::function<void(const InputEvent&)>;

// One key going down or up, by virtual key.
struct KeyStroke {
    std::uint32_t key = 0;
    bool down = false;
};

enum class ThreadMessage : std::uint8_t { quit = 0, rehook = 1 };

enum class Elevation : std::uint8_t { ordinary = 0, elevated = 1, unknown = 2 };

// Why the last installation of hooks failed: the system refused them, there is no display to take
// them from (none is set, or it does not answer), or the session is one that shows no program the
// keys pressed in others (Wayland).
enum class HookRefusal : std::uint8_t { refused = 0, no_display = 1, wayland = 2 };

// Virtual keys of the mouse buttons, for keys_down().
inline constexpr std::uint32_t kMiddleButtonKey = 0x04;
inline constexpr std::uint32_t kBackButtonKey = 0x05;
inline constexpr std::uint32_t kForwardButtonKey = 0x06;

class InputLayer {
public:
    virtual ~InputLayer();
    virtual std::string name() const = 0;

    // Installs one key-and-mouse hook pair for the calling thread; its callbacks run while that thread
    // waits in wait_message(). Fails with the reason the system refused it.
    virtual Result<std::uint64_t> install_hooks(InputCallback callback) = 0;
    // What kind of refusal the last failed install_hooks was.
    virtual HookRefusal hook_refusal() const { return HookRefusal::refused; }
    virtual void remove_hooks(std::uint64_t hooks) = 0;
    // The hook thread's wait: runs callbacks until a message is posted, then answers it.
    virtual ThreadMessage wait_message() = 0;
    // Posts a message to the hook thread (from any thread). A message posted before the wait is kept.
    virtual void post_message(ThreadMessage message) = 0;

    // Which of the given virtual keys (including the mouse-button keys above) are physically down now:
    // bit i of the answer for keys[i] (at most 64 keys).
    virtual std::uint64_t keys_down(std::span<const std::uint32_t> keys) = 0;
    // Calls `moved` each time a key or a mouse button goes down or up, whether a hook hears it or not
    // (on any thread; it must return quickly and never block). A later call replaces it, an empty
    // function ends the calls, and once this returns no call of the one before runs any more.
    // False where the layer cannot tell when keys move: whoever follows keys_down() then has to look
    // on a timer.
    virtual bool on_keys_moved(std::function<void()> moved) { return false; }
    // The foreground window: nothing when there is none, else whether its process is elevated.
    virtual std::optional<Elevation> foreground() = 0;
    // Sends the menu mask: a key-down and a key-up of an unassigned key (virtual key 0xE8), so that a
    // lone Alt or Win key held now opens no menu when it is released. False when it could not be sent.
    virtual bool send_menu_mask() = 0;
    // Sends key strokes into the focused application, in order, marked as made by a program (the
    // hooks hear them with `injected` set). Answers how many went through.
    virtual std::size_t send_keys(std::span<const KeyStroke> strokes) = 0;
};

}  // namespace mivo::input
