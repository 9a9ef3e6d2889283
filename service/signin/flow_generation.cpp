/*
 * A new flow raises its family's counter first and only then wakes the flows subscribed before it,
 * so a woken waiter that asks current() already sees a newer number. The list holds weak pointers,
 * so a flow stays subscribed only while something keeps its Start's subscription. Wakers run after
 * both counter locks are released.
 */
#include "service/signin/flow_generation.hpp"

#include <algorithm>

namespace mivo::service {

// Waits for a wake in progress, so the replaced waker cannot run after this returns.
void FlowGeneration::Subscription::set_waker(std::function<void()> waker) {
    std::lock_guard lk(lock_);
    waker_ = std::move(waker);
}

void FlowGeneration::Subscription::wake() {
    std::lock_guard lk(lock_);
    if (waker_) waker_();
}

FlowGeneration::Start FlowGeneration::bump() {
    Start start;
    {
        std::unique_lock lk(lock_);
        start.generation = ++counter_;
    }
    std::vector<std::shared_ptr<Subscription>> live;
    {
        std::lock_guard lk(subscribers_lock_);
        std::erase_if(subscribers_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
        for (const auto& w : subscribers_)
            if (auto s = w.lock()) live.push_back(std::move(s));
        start.subscription = std::make_shared<Subscription>();
        subscribers_.push_back(start.subscription);
    }
    for (const auto& s : live) s->wake();
    return start;
}

std::uint64_t FlowGeneration::current() const {
    std::shared_lock lk(lock_);
    return counter_;
}

FlowGeneration& sign_in_generation() {
    static FlowGeneration cell;
    return cell;
}
FlowGeneration& identities_generation() {
    static FlowGeneration cell;
    return cell;
}
FlowGeneration& connections_generation() {
    static FlowGeneration cell;
    return cell;
}

}  // namespace mivo::service
