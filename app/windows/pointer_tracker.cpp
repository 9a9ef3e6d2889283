#include "app/windows/pointer_tracker.hpp"

#include <cmath>

#include "core/runtime/named_thread.hpp"

namespace mivo::app::windows {

nlohmann::json PointerReport::payload() const {
    if (!at) return nullptr;
    return nlohmann::json{{"x", at->x}, {"y", at->y}};
}

std::optional<PointerReport> PointerTracker::step(const PointerSample& sample) {
    bool readable = sample.available && sample.dpi > 0 && std::isfinite(sample.dpi);
    if (!readable) {
        rect_.reset();
        if (!inside_) return std::nullopt;
        inside_ = false;
        last_.reset();
        outside_ = 0;
        return PointerReport{};
    }
    const std::pair<shell::PhysicalPosition, shell::PhysicalSize> rect{sample.rect_origin, sample.rect_size};
    const bool steady = rect_ && *rect_ == rect;
    rect_ = rect;
    double s = sample.dpi / 96.0;
    double px = sample.cursor.x / s, py = sample.cursor.y / s;
    double l = sample.rect_origin.x / s, t = sample.rect_origin.y / s;
    double w = sample.rect_size.width / s, h = sample.rect_size.height / s;
    double m = (!inside_ && w <= 44) ? kPointerEntryMargin : 0;
    // The margin widens the left, right and top edges, never the bottom one.
    bool over = l - m <= px && px < l + w + m && t - m <= py && py < t + h;
    if (over) {
        std::optional<PointerReport> out;
        // The position the page is told is relative to the pill: a pill that moves or changes size
        // under a resting pointer moves it too.
        if (!inside_ || !last_ || last_->x != px - l || last_->y != py - t) {
            out = PointerReport{shell::LogicalPosition{px - l, py - t}};
            last_ = shell::LogicalPosition{px - l, py - t};
        }
        inside_ = true;
        outside_ = 0;
        return out;
    }
    if (!inside_) return std::nullopt;
    // A pill being moved or resized (the page asked for another size) is read between its old and
    // its new place: only a pointer outside the same rectangle twice has left.
    if (!steady) return std::nullopt;
    if (++outside_ < kPointerOutsideSamples) return std::nullopt;
    inside_ = false;
    outside_ = 0;
    last_.reset();
    return PointerReport{};
}

PointerWatch::PointerWatch(Clock& clock, std::function<PointerSample()> sample,
                           std::function<void(const PointerReport&)> report, WakeOnMotion wake_on_motion)
    : clock_(clock), sample_(std::move(sample)), report_(std::move(report)), wake_on_motion_(std::move(wake_on_motion)) {
    thread_ = spawn_named("mivo-pointer-watch", [this] { loop(); });
}

PointerWatch::~PointerWatch() {
    {
        std::lock_guard lk(wake_->lock);
        wake_->stop = true;
    }
    wake_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PointerWatch::poke() {
    {
        std::lock_guard lk(wake_->lock);
        wake_->poked = true;
    }
    wake_->cv.notify_all();
}

std::uint64_t PointerWatch::samples() const { return samples_.load(); }

void PointerWatch::loop() {
    PointerTracker tracker;
    std::optional<PointerSample> last;
    int still = 0;  // samples in a row outside the pill, each the same as the one before
    bool can_sleep = static_cast<bool>(wake_on_motion_);
    for (;;) {
        bool asleep = false;
        if (can_sleep && still >= kPointerStillSamples) {
            // The poke holds the shared state, not the watch: a shell that keeps it past the watch's
            // end pokes nothing.
            std::weak_ptr<Wake> weak = wake_;
            asleep = wake_on_motion_([weak] {
                if (auto w = weak.lock()) {
                    {
                        std::lock_guard lk(w->lock);
                        w->poked = true;
                    }
                    w->cv.notify_all();
                }
            });
            can_sleep = asleep;  // a shell that cannot tell of moves is not asked again
        }
        {
            std::unique_lock lk(wake_->lock);
            const Nanos wait = asleep ? Nanos::max() : Nanos(kPointerSampleEvery);
            clock_.wait_for(lk, wake_->cv, wait, [this, asleep] { return wake_->stop || (asleep && wake_->poked); });
            if (wake_->stop) return;
            // Cleared before the sample: a poke that comes after it is kept, and wakes the next sleep
            // at once.
            wake_->poked = false;
        }
        PointerSample s = sample_();
        samples_.fetch_add(1);
        const bool same = last && *last == s;
        last = s;
        if (auto r = tracker.step(s)) report_(*r);
        still = (tracker.inside() || !same) ? 0 : still + 1;
    }
}

}  // namespace mivo::app::windows
