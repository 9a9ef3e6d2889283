// The main window's own behaviour: closing it hides it (the program lives on in the tray) and saves
// its place at once (where no tray host shows the tray, closing it quits through the quit path); moving or resizing it saves its place 500 ms after the last such change.
// Saving goes through the window-state store, which keeps the place of "main" only.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app::windows {

inline constexpr std::chrono::milliseconds kPlaceSaveDelay{500};
inline constexpr std::string_view kPlaceWriteFailed = "could not write where the window is: ";

// Where "main" was, in logical pixels: the top-left corner of the window with its frame, its inner
// size, and whether it was maximized or full screen (the place and size are then those it had
// before, where it goes back to).
struct SavedPlace {
    shell::LogicalPosition position;
    shell::LogicalSize size;
    bool maximized = false;
    bool fullscreen = false;
};

// Where the program itself put "main" when it built it from the saved place, brought inside this
// run's screen (a managed state of the App): what the program shows, not what the person chose, so
// the saved place is kept while the window stays there. The first move or resize away from it is the
// person's: it is saved, and from then on every save goes as usual.
// A start with no saved place leaves the place to the window manager: the place where the window is
// first seen on the screen is the window manager's choice, held in the same way.
struct ShownPlace {
    std::mutex lock;
    std::optional<SavedPlace> place;  // none: nothing is held
    bool first_place_pending = false;  // the next save takes the window's place as `place`, and writes nothing
};

// The window-state store: one small JSON file, written whole and atomically, in logical pixels so
// that a place saved at one scale comes back the same at another.
class WindowStateStore {
public:
    explicit WindowStateStore(std::optional<std::filesystem::path> file);
    // The file in this process's data folder; none when there is no data folder.
    static WindowStateStore in_data_folder();
    // Reads "main"'s place now and writes it; a hidden or minimized window leaves the file alone, so
    // does one still where `prepare` put it (ShownPlace), and a maximized or full-screen one keeps the
    // normal place and size saved before.
    Status save(shell::App& app) const;
    // Settles "main"'s settings before it is built: where it was last saved (maximized or full screen
    // as it was), brought inside the work area of a monitor that exists now, as the default size is
    // when nothing was saved; where the work area is smaller than the window's minimum, the minimum
    // too. A missing or unreadable file leaves the place to the window manager. The place shown is
    // held as the App's ShownPlace: nothing is saved until the person moves, resizes or maximises.
    void prepare(shell::App& app, shell::WindowConfig& config) const;
    std::optional<SavedPlace> read() const;

private:
    std::optional<std::filesystem::path> file_;
};

// The shell's window-state facility: puts "main" back where it was when it is built.
shell::Plugin window_state_plugin();

// The managed state of the placement saves.
class WindowPlace {
public:
    using Saver = std::function<Status(shell::App&)>;
    WindowPlace(Clock& clock, Saver saver);
    ~WindowPlace();
    WindowPlace(const WindowPlace&) = delete;
    WindowPlace& operator=(const WindowPlace&) = delete;

    // Counts one more move or resize and saves 500 ms later unless another comes meanwhile.
    void schedule(shell::App& app);
    // Saves now (on the event loop's thread); a failure is one line on standard error.
    void save_now(shell::App& app);
    std::uint64_t generation() const { return generation_.load(); }

private:
    void worker_loop();

    Clock& clock_;
    Saver saver_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex lock_;
    std::condition_variable cv_;
    struct Pending {
        std::uint64_t generation;
        Nanos due;
        shell::App* app;
    };
    std::deque<Pending> pending_;
    bool stop_ = false;
    std::thread worker_;
};

// The window-event handler of every window: acts on "main" (the Desk's placement saves), and tells
// the pill that its window is gone.
void on_main_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);

}  // namespace mivo::app::windows
