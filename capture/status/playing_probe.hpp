// The "mivo-playing" probe of a recording: while the meeting's sound delivers only exact zeroes, the
// status asks now and then (at most every 5 s, one thread at a time) whether a meeting application is
// in a call and where the sound plays instead. The status reads the latest answer.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/records/live_status.hpp"
#include "platform/audio/audio.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::capture::status {

inline constexpr std::uint64_t kAskPeriodMs = 5000;
// A probe whose thread has not answered within this is given up: a fresh probe takes its place, so
// a query that hangs never stops later asks.
inline constexpr std::uint64_t kProbeLimitMs = 10000;

struct ProbeAnswer {
    std::optional<records::CaptureSource> answer;  // where the sound plays instead
    std::uint64_t since_ms = 0;  // when the current continuous answer began (capture clock)
    std::uint64_t seen_ms = 0;   // when it was last seen
};

struct PlayingProbe {
    std::atomic<std::uint64_t> last_asked_ms{0};  // when the thread last answered; 0 = never
    std::atomic<std::uint64_t> started_ms{0};     // when the running thread started
    Guarded<ProbeAnswer> answer;
    std::atomic<bool> in_call{false};
    std::atomic<bool> running{false};
};

// What the audio layer finds playing.
struct PlayingFinding {
    std::optional<records::CaptureSource> elsewhere;
    bool in_call = false;
};
using PlayingQuery = std::function<PlayingFinding()>;

// Starts the probe's thread with its body; gives whether it started.
using ProbeStarter = std::function<bool(std::function<void()> body)>;

// The audio layer's query (the meeting-application detection).
PlayingQuery default_playing_query(std::shared_ptr<mivo::audio::Backend> be);
// Starts a detached thread "mivo-playing".
ProbeStarter default_probe_starter();

// The thread's body: asks, stores in_call, the answer (a run of the same answer continues while it is
// seen again within twice the ask period) and last_asked_ms, and clears running last.
void answer_probe(PlayingProbe& probe, const PlayingQuery& query, const std::function<std::uint64_t()>& clock_ms);

// Starts the thread when it is due (never asked, or last asked at least 5 s ago) and no thread runs.
// Gives whether one was started.
bool ask_probe_if_due(const std::shared_ptr<PlayingProbe>& probe, std::uint64_t now_ms, const PlayingQuery& query,
                      const std::function<std::uint64_t()>& clock_ms, const ProbeStarter& starter);

}  // namespace mivo::capture::status
