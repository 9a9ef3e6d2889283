// Process-wide counters of the browser flows: a newer start of a flow of one family ends the older
// flows of that family that still wait. Three families: sign-in, adding a way to sign in, and
// connections (Slack, Teams, mailbox and calendar share one).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace mivo::service {

class FlowGeneration {
public:
    // Woken on every later change of the counter; the waker runs on the thread that bumps.
    class Subscription {
    public:
        void set_waker(std::function<void()> waker);

    private:
        friend class FlowGeneration;
        void wake();
        std::mutex lock_;
        std::function<void()> waker_;
    };

    struct Start {
        std::uint64_t generation = 0;
        std::shared_ptr<Subscription> subscription;
    };

    // Adds 1, wakes every subscriber, and subscribes the new flow.
    Start bump();
    std::uint64_t current() const;
    bool is_current(std::uint64_t generation) const { return current() == generation; }

private:
    mutable std::shared_mutex lock_;
    std::uint64_t counter_ = 0;
    std::mutex subscribers_lock_;
    std::vector<std::weak_ptr<Subscription>> subscribers_;
};

FlowGeneration& sign_in_generation();
FlowGeneration& identities_generation();
FlowGeneration& connections_generation();

}  // namespace mivo::service
