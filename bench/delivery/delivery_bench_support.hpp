// What the two desktop delivery benches (into a GTK entry, into Chromium's textarea) share: the
// delivery host the program makes on this desktop, with its clipboard restores kept to be joined;
// the figures of a round of deliveries; and one dictation handled as the running program handles
// one.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/delivery_desktop.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/learning.hpp"

namespace mivo::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The figures of one round of deliveries.
struct Round {
    std::vector<double> delivered;  // ms from the command (or the release) to the text in the field
    std::vector<double> target;     // the measure's targetMs of each delivery
    std::vector<double> paste;      // the measure's pasteMs of each paste that landed
    int proved = 0;                 // pastes known by the window's own request for the text
    std::map<std::string, int> refused;
    int refusals = 0;

    // Notes a delivery's measure; answers whether it was pasted. A refusal is printed, as dictation
    // `serial` going to the card.
    bool note(int serial, const records::Delivered& m) {
        target.push_back(static_cast<double>(m.target_ms));
        if (m.outcome == records::DeliveredOutcome::Pasted) {
            if (m.paste_ms) paste.push_back(static_cast<double>(*m.paste_ms));
            if (m.method == records::DeliveryMethod::ProvedPaste) ++proved;
            return true;
        }
        ++refusals;
        ++refused[m.why.value_or("(no reason)")];
        std::printf("dictation %d went to the card after %llu ms finding the target%s: %s\n", serial,
                    static_cast<unsigned long long>(m.target_ms),
                    m.paste_ms ? (" and " + std::to_string(*m.paste_ms) + " ms pasting").c_str() : "",
                    m.why.value_or("").c_str());
        return false;
    }
};

// The clipboard restores the deliveries start, each on a thread the bench joins before the next
// delivery (the person's clipboard is back by then).
struct Restores {
    std::mutex lock;  // the delivery threads of a busy round start restores at once
    std::vector<std::thread> threads;

    void join() {
        std::lock_guard g(lock);
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

// The delivery host the program makes from this desktop's environment and the input layer `keys`,
// its data folder `folder` and its clipboard restores kept in `restores`.
inline std::shared_ptr<dictation::DeliveryHost> delivery_host_here(const std::filesystem::path& folder,
                                                                   std::shared_ptr<input::InputLayer> keys, Restores& restores) {
    auto host = app::delivery_host_from_environment(std::move(keys));
    host->data_folder = [folder]() -> Result<std::filesystem::path> { return folder; };
    host->start_restore = [&restores](std::function<void()> work) {
        std::lock_guard g(restores.lock);
        restores.threads.emplace_back(std::move(work));
    };
    return host;
}

// One dictation as the running program handles one: the press's readings (the text before the
// cursor, the window's words) on threads of their own, the person speaking for 1 to 2.2 s (by
// `run`), then the delivery task (the delivery, then the learning pass) on a thread of its own that
// outlives this call; the threads are left in `workers`. Gives the delivery's measure and when the
// delivery task began.
inline std::pair<records::Delivered, std::chrono::steady_clock::time_point> dictate_as_the_program(
    dictation::DeliveryHost& host, std::vector<std::thread>& workers, int run, const std::string& id, const std::string& text,
    const std::filesystem::path& folder) {
    Clock* clock = &host.clock_ref();
    workers.emplace_back([&host, clock] { (void)dictation::read_text_before_cursor(*host.desktop, *clock, dictation::kBeforeCursorUnits); });
    workers.emplace_back([&host, clock] { (void)dictation::collect_window_texts(*host.desktop, *clock, dictation::WindowLimits{}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + (run % 5) * 300));
    std::promise<records::Delivered> answered;
    auto measure = answered.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    workers.emplace_back([&host, text, id, folder, answered = std::move(answered)]() mutable {
        const std::uint64_t generation = ++host.delivery_sequence;
        auto d = dictation::deliver_dictation(host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, folder);
        answered.set_value(d.measure);
        if (!d.target) return;
        (void)dictation::learn_words(*host.desktop, host.clock_ref(), host.delivery_sequence, generation, id, text, *d.target);
        dictation::release_target(*host.desktop, *d.target);
    });
    return {measure.get(), t0};
}

}  // namespace mivo::bench
