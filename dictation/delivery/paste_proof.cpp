#include "dictation/delivery/paste_proof.hpp"

#include <condition_variable>
#include <mutex>

namespace mivo::dictation {

std::string unproved_paste_text(std::chrono::milliseconds bound) {
    return "nothing took the paste in " + std::to_string(bound.count()) + " ms";
}

std::size_t paste_requests(std::string_view window_class) {
    if (window_class == "Chromium" || window_class == "Google-chrome") return 2;
    return 1;
}

Proof judge_paste(const ProofRule& rule, const std::vector<ContentRequest>& requests, Nanos now) {
    const Nanos until = Clock::deadline_after(rule.keys_at, rule.bound);
    std::size_t own = 0;
    for (const auto& r : requests)
        if (r.client == rule.client && r.at >= rule.keys_at && r.at <= until) ++own;
    if (own >= rule.requests) return Proof::proved;
    return now >= until ? Proof::unproved : Proof::waiting;
}

// The requests told so far, shared with the selections' serving threads.
struct PasteWitness::Seen {
    std::mutex lock;
    std::condition_variable told;
    std::vector<std::pair<desktop::WindowId, Nanos>> requests;
};

PasteWitness::PasteWitness(desktop::Desktop& desktop, Clock& clock, const std::vector<desktop::Clipboard*>& selections)
    : desktop_(desktop), clock_(clock), seen_(std::make_shared<Seen>()) {
    for (auto* selection : selections) {
        if (!selection) continue;
        selections_.push_back(selection);
        auto seen = seen_;
        Clock* on = &clock_;
        const bool tells = selection->watch_requests([seen, on](desktop::WindowId requestor) {
            const Nanos at = on->awake();
            std::lock_guard g(seen->lock);
            seen->requests.emplace_back(requestor, at);
            seen->told.notify_all();
        });
        if (!tells) watching_ = false;
    }
}

PasteWitness::~PasteWitness() {
    for (auto* selection : selections_) selection->watch_requests(nullptr);
}

Proof PasteWitness::wait(const ProofRule& rule) {
    std::vector<ContentRequest> requests;
    std::size_t known = 0;
    Proof verdict = Proof::waiting;
    // Called with the lock held: takes in the requests told since the last look.
    auto judge = [&] {
        for (; known < seen_->requests.size(); ++known) {
            const auto& [window, at] = seen_->requests[known];
            requests.push_back({desktop_.window_client(window), at});
        }
        verdict = judge_paste(rule, requests, clock_.awake());
        return verdict != Proof::waiting;
    };
    std::unique_lock g(seen_->lock);
    if (judge()) return verdict;
    clock_.wait_until(g, seen_->told, Clock::deadline_after(rule.keys_at, rule.bound), judge);
    if (verdict == Proof::waiting) verdict = judge_paste(rule, requests, Clock::deadline_after(rule.keys_at, rule.bound));
    return verdict;
}

}  // namespace mivo::dictation
