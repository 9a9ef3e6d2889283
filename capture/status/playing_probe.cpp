/*
 * Runs the playing query on a detached thread, one at a time per probe. ask_probe_if_due checks
 * the period, claims the running flag and hands the work to the starter; answer_probe runs the
 * query, stores the finding and the time, and then releases the flag.
 */
#include "capture/status/playing_probe.hpp"

#include "capture/audio/meeting_apps.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::status {

PlayingQuery default_playing_query(std::shared_ptr<mivo::audio::Backend> be) {
    return [be] {
        const audio::Detection d = audio::detect_meeting_app(*be);
        return PlayingFinding{d.elsewhere, d.in_call};
    };
}

ProbeStarter default_probe_starter() {
    return [](std::function<void()> body) {
        auto t = try_spawn_named("mivo-playing", std::move(body));
        if (!t) return false;
        t->detach();
        return true;
    };
}

void answer_probe(PlayingProbe& probe, const PlayingQuery& query, const std::function<std::uint64_t()>& clock_ms) {
    // Clears the flag on leaving the function, also when a throw unwinds it; a flag left set would
    // block every later ask on this probe.
    struct ClearRunning {
        PlayingProbe& p;
        ~ClearRunning() { p.running.store(false); }
    } clear{probe};
    const PlayingFinding f = query ? query() : PlayingFinding{};
    const std::uint64_t now_ms = clock_ms ? clock_ms() : 0;
    probe.in_call.store(f.in_call);
    {
        auto g = probe.answer.lock();
        if (!g.poisoned()) {
            // since_ms survives only while the same app is found again within two ask periods. The
            // order test comes first because the unsigned difference would wrap if the clock went
            // back.
            const bool continues = f.elsewhere && g->answer && g->answer->kind == f.elsewhere->kind &&
                                   g->answer->name == f.elsewhere->name && now_ms >= g->seen_ms &&
                                   now_ms - g->seen_ms <= 2 * kAskPeriodMs;
            if (!continues) g->since_ms = now_ms;
            g->answer = f.elsewhere;
            g->seen_ms = now_ms;
        }
    }
    probe.last_asked_ms.store(now_ms);
}

bool ask_probe_if_due(const std::shared_ptr<PlayingProbe>& probe, std::uint64_t now_ms, const PlayingQuery& query,
                      const std::function<std::uint64_t()>& clock_ms, const ProbeStarter& starter) {
    const std::uint64_t last = probe->last_asked_ms.load();
    // Zero means no answer has been timed yet, so the first ask is due at once.
    if (last != 0 && now_ms < last + kAskPeriodMs) return false;
    bool idle = false;
    if (!probe->running.compare_exchange_strong(idle, true)) return false;
    probe->started_ms.store(now_ms);
    // The body holds its own shared pointer, so the probe outlives a caller that drops it while
    // the query runs.
    auto body = [probe, query, clock_ms] { answer_probe(*probe, query, clock_ms); };
    // A thread that cannot be started leaves running set until a fresh probe replaces this one.
    return starter && starter(body);
}

}  // namespace mivo::capture::status
