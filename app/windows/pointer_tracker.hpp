// Tells the pill's page where the pointer is while it is over the pill, and when it has left.
// PointerTracker is the decision for one sample; PointerWatch runs it every 50 ms on its own thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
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

// One sample in physical pixels. `available` is false while the pill is not wanted, resetting, or its
// rectangle, the cursor or the scale could not be read.
struct PointerSample {
    bool available = false;
    shell::PhysicalPosition cursor;
    shell::PhysicalPosition rect_origin;  // the window's top-left corner
    shell::PhysicalSize rect_size;
    double dpi = 0;  // 96 at scale 1; 0 counts as unreadable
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
// to `report`. It ends when the watch is destroyed.
class PointerWatch {
public:
    PointerWatch(Clock& clock, std::function<PointerSample()> sample, std::function<void(const PointerReport&)> report);
    ~PointerWatch();
    PointerWatch(const PointerWatch&) = delete;
    PointerWatch& operator=(const PointerWatch&) = delete;

private:
    void loop();
    Clock& clock_;
    std::function<PointerSample()> sample_;
    std::function<void(const PointerReport&)> report_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace mivo::app::windows
