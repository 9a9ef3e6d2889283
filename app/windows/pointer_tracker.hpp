// Tells the pill's page where the pointer is while it is over the pill, and when it has left.
// PointerTracker is the decision for one sample; PointerWatch runs it every 50 ms on its own thread
// while anything moves, and sleeps while nothing does where the shell can say when something moves.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/types.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::app::windows {

inline constexpr std::chrono::milliseconds kPointerSampleEvery{50};
inline constexpr double kPointerEntryMargin = 6;   // logical pixels, only at the pill's smallest width
inline constexpr int kPointerOutsideSamples = 2;   // samples outside before the pointer counts as gone
// Samples in a row outside the pill with nothing changed (one second) before the watch sleeps until
// the shell says that the pointer or a window moved, or the pill changed (poke). Asleep it takes no
// timed look: a pointer that only a program warped over the pill is seen at the person's next move.
inline constexpr int kPointerStillSamples = 20;

// One sample in physical pixels. `available` is false while the pill is not wanted, resetting, or its
// rectangle, the cursor or the scale could not be read.
struct PointerSample {
    bool available = false;
    shell::PhysicalPosition cursor;
    shell::PhysicalPosition rect_origin;  // the window's top-left corner
    shell::PhysicalSize rect_size;
    double dpi = 0;  // 96 at scale 1; 0 counts as unreadable
    bool operator==(const PointerSample&) const = default;
};

// What to send to the pill: a position relative to its top-left corner, or null (left).
struct PointerReport {
    std::optional<shell::LogicalPosition> at;
    nlohmann::json payload() const;
};

class PointerTracker {
public:
    std::optional<PointerReport> step(const PointerSample& sample);
    bool inside() const { return inside_; }

private:
    bool inside_ = false;
    std::optional<shell::LogicalPosition> last_;  // the last position sent, relative to the pill
    int outside_ = 0;
    // The pill's rectangle at the last sample: one that differs now was read while the pill moved
    // or changed size, and a pointer outside it does not count as gone.
    std::optional<std::pair<shell::PhysicalPosition, shell::PhysicalSize>> rect_;
};

// The sampling thread: every 50 ms (on `clock`) it asks `sample` and hands what PointerTracker decides
// to `report`. Once the pointer has stayed outside the pill, and the samples the same, for
// kPointerStillSamples, it hands `wake_on_motion` a poke and sleeps until that poke or poke(), with no
// deadline; `wake_on_motion` answers false (or is empty) where nothing can say when
// the pointer moves, and then the watch samples every 50 ms throughout. It ends when the watch is
// destroyed.
class PointerWatch {
public:
    using WakeOnMotion = std::function<bool(std::function<void()> poke)>;
    PointerWatch(Clock& clock, std::function<PointerSample()> sample, std::function<void(const PointerReport&)> report,
                 WakeOnMotion wake_on_motion = {});
    ~PointerWatch();
    PointerWatch(const PointerWatch&) = delete;
    PointerWatch& operator=(const PointerWatch&) = delete;

    // Something the samples depend on changed (the pill was shown, hidden or moved): a sleeping
    // watch samples again at once.
    void poke();
    // Samples taken so far.
    std::uint64_t samples() const;

private:
    // Shared with the pokes handed out, which may outlive the watch.
    struct Wake {
        std::mutex lock;
        std::condition_variable cv;
        bool stop = false;
        bool poked = false;
    };
    void loop();
    Clock& clock_;
    std::function<PointerSample()> sample_;
    std::function<void(const PointerReport&)> report_;
    WakeOnMotion wake_on_motion_;
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    std::atomic<std::uint64_t> samples_{0};
    std::thread thread_;
};

}  // namespace mivo::app::windows
