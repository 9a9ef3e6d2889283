/*
 * Decides whether a paste reached its program by counting the clipboard requests that program
 * makes after the keys. PasteWitness registers a callback on each selection; the callbacks stamp
 * requests into shared state under a lock and wake the waiter. The waiting thread resolves each
 * requesting window to its client and hands the whole list to judge_paste, a pure function of
 * rule, requests and time. The witness must exist before the keys go out, or early requests are
 * missed.
 */
#include "dictation/delivery/paste_proof.hpp"

#include <condition_variable>
#include <mutex>

namespace mivo::dictation {

std::string unproved_paste_text(std::chrono::milliseconds bound) {
    return "nothing took the paste in " + std::to_string(bound.count()) + " ms";
}

PasteRequests chromium_paste_requests() { return {2, PasteRequests::Lists{5, 7, 3}}; }

PasteRequests paste_requests(std::string_view window_class) {
    if (window_class == "Chromium" || window_class == "Google-chrome") return chromium_paste_requests();
    return {1, std::nullopt};
}

Proof judge_paste(const ProofRule& rule, const std::vector<ContentRequest>& requests, Nanos now) {
    const Nanos until = Clock::deadline_after(rule.keys_at, rule.bound);
    std::size_t readings = 0, lists = 0;
    bool chromium = false;
    for (const auto& r : requests) {
        // Both ends of the span count, and a request whose client is unknown never equals the
        // rule's client, so it is skipped.
        if (r.client != rule.client || r.at < rule.keys_at || r.at > until) continue;
        if (r.what == desktop::ClipAsk::content) ++readings;
        else ++lists;
        chromium = chromium || r.chromium;
    }
    // A rule without list counts is raised to Chromium's as soon as one counted request came from
    // its engine; a rule that has them is kept.
    const PasteRequests need = chromium && !rule.requests.lists ? chromium_paste_requests() : rule.requests;
    bool landed = readings >= need.readings;
    if (landed && need.lists) {
        // The askings for the list of formats beyond those the readings bring: a field's take.
        const auto& l = *need.lists;
        // Two readings bring 5 + 7 = 12 list askings, so 15 are needed; a third reading raises
        // that to 19 + 3 = 22.
        const std::size_t brought = l.first + (readings - 1) * l.later;
        landed = lists >= brought + l.taken;
    }
    if (landed) return Proof::proved;
    return now >= until ? Proof::unproved : Proof::waiting;
}

// The requests told so far, shared with the selections' serving threads.
struct PasteWitness::Seen {
    std::mutex lock;
    std::condition_variable told;
    struct Told {
        desktop::WindowId window;
        Nanos at;
        desktop::ClipAsk what;
        bool chromium;
    };
    std::vector<Told> requests;
};

PasteWitness::PasteWitness(desktop::Desktop& desktop, Clock& clock, const std::vector<desktop::Clipboard*>& selections)
    : desktop_(desktop), clock_(clock), seen_(std::make_shared<Seen>()) {
    for (auto* selection : selections) {
        if (!selection) continue;
        selections_.push_back(selection);
        // The callback owns a share of the state, so a request still being served can write to it
        // after the witness is gone; the clock is held by bare pointer and must outlive the
        // callback.
        auto seen = seen_;
        Clock* on = &clock_;
        const bool tells = selection->watch_requests([seen, on](const desktop::ClipRequest& r) {
            // Stamped before taking the lock, so time spent waiting for it doesn't make the
            // request look late.
            const Nanos at = on->awake();
            std::lock_guard g(seen->lock);
            seen->requests.push_back({r.requestor, at, r.what, r.into == kChromiumSelection});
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
        // `known` survives between calls, so each wake-up resolves only the new requests.
        for (; known < seen_->requests.size(); ++known) {
            const auto& told = seen_->requests[known];
            requests.push_back({desktop_.window_client(told.window), told.at, told.what, told.chromium});
        }
        verdict = judge_paste(rule, requests, clock_.awake());
        return verdict != Proof::waiting;
    };
    std::unique_lock g(seen_->lock);
    if (judge()) return verdict;
    clock_.wait_until(g, seen_->told, Clock::deadline_after(rule.keys_at, rule.bound), judge);
    // Judged at the deadline itself, where `waiting` can no longer be returned.
    if (verdict == Proof::waiting) verdict = judge_paste(rule, requests, Clock::deadline_after(rule.keys_at, rule.bound));
    return verdict;
}

}  // namespace mivo::dictation
