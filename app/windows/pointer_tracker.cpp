#include "app/windows/pointer_tracker.hpp"

#include <cmath>

namespace mivo::app::windows {

nlohmann::json PointerReport::payload() const {
    if (!at) return nullptr;
    return nlohmann::json{{"x", at->x}, {"y", at->y}};
}

std::optional<PointerReport> PointerTracker::step(const PointerSample& sample) {
    bool readable = sample.available && sample.dpi > 0 && std::isfinite(sample.dpi);
    if (!readable) {
        if (!inside_) return std::nullopt;
        inside_ = false;
        last_.reset();
        outside_ = 0;
        return PointerReport{};
    }
    double s = sample.dpi / 96.0;
    double px = sample.cursor.x / s, py = sample.cursor.y / s;
    double l = sample.rect_origin.x / s, t = sample.rect_origin.y / s;
    double w = sample.rect_size.width / s, h = sample.rect_size.height / s;
    double m = (!inside_ && w <= 44) ? kPointerEntryMargin : 0;
    // The margin widens the left, right and top edges, never the bottom one.
    bool over = l - m <= px && px < l + w + m && t - m <= py && py < t + h;
    if (over) {
        std::optional<PointerReport> out;
        if (!inside_ || !last_ || last_->x != px || last_->y != py) {
            out = PointerReport{shell::LogicalPosition{px - l, py - t}};
            last_ = shell::LogicalPosition{px, py};
        }
        inside_ = true;
        outside_ = 0;
        return out;
    }
    if (!inside_) return std::nullopt;
    if (++outside_ < kPointerOutsideSamples) return std::nullopt;
    inside_ = false;
    outside_ = 0;
    last_.reset();
    return PointerReport{};
}

PointerWatch::PointerWatch(Clock& clock, std::function<PointerSample()> sample,
                           std::function<void(const PointerReport&)> report)
    : clock_(clock), sample_(std::move(sample)), report_(std::move(report)) {
    thread_ = std::thread([this] { loop(); });
}

PointerWatch::~PointerWatch() {
    {
        std::lock_guard lk(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PointerWatch::loop() {
    PointerTracker tracker;
    for (;;) {
        {
            std::unique_lock lk(lock_);
            if (clock_.wait_for(lk, cv_, kPointerSampleEvery, [this] { return stop_; })) return;
        }
        if (auto r = tracker.step(sample_())) report_(*r);
    }
}

}  // namespace mivo::app::windows
