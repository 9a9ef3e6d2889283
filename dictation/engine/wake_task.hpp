// The wake-word stream task: what `dictate_connect` runs in place of the dictation's own stream when
// the press carries the wake-phrase mark. The press's audio passes through a wake-word loop that
// keeps a copy of every byte on its way to a second stream session; the outcome is "wake-final" or
// "wake-failed" and nothing else (no journal line, no "dictate-*" event, no settling). The audio of
// a failed wake request that was released in time is kept as a clip for `wake_clip`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dictation/engine/dictate.hpp"

namespace mivo::dictation {

inline constexpr std::size_t kWakeClipsKept = 4;
inline constexpr Nanos kWakeWordsLimit = std::chrono::seconds(20);

// The clips of failed wake requests, process-wide: at most 4, a fifth pushes out the oldest.
void keep_wake_clip(std::uint64_t id, std::vector<std::uint8_t> audio);
// Removes and gives the clip kept for that request.
std::optional<std::vector<std::uint8_t>> take_wake_clip(std::uint64_t id);

// What the wake-word loop saw of the feed.
struct WakeWordsResult {
    std::vector<std::uint8_t> audio;     // every audio byte passed on, in order
    std::optional<Nanos> finish_instant;  // the release instant, when a finish came
    std::uint64_t finish_time = 0;        // the finish's Unix milliseconds
};

// Passes the feed's messages on to `out` unchanged, keeping a copy of the audio, until the first
// message that is not audio (passed on too) or the feed's end; then closes both ends. When the
// awake-time `deadline` comes first, both ends are closed and the result is empty.
WakeWordsResult run_wake_words(FeedReceiver& feed, FeedSender out, Clock& clock, Nanos deadline);

// The whole task on the calling thread: the loop on a thread of its own, the session (`runner`,
// given a job whose feed is the loop's output and which sends no "dictate-early") on this one; once
// both have ended, the closing event.
void run_wake_word_task(Dictate& dictate, StreamJob& job, const Dictate::StreamRunner& runner);

// The two payloads, members in the byte order of their keys.
std::string wake_final_payload(std::uint64_t id, const std::string& engine, const std::string& language,
                               const Transcript& t);
std::string wake_failed_payload(std::uint64_t id, const std::string& engine, const StreamFailure& failure,
                                std::optional<std::uint64_t> held_ms, std::optional<std::uint64_t> spoke_until);

}  // namespace mivo::dictation
