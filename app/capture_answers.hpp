// What the capture commands make of the capture's shared state: the open session's piece and length
// so far (a poisoned state answers none), and a capture that closed as it opened told as a failure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::string_view kCaptureClosedAsItOpened = "the capture closed as it opened";

// What capture_seconds needs of an open session.
struct SessionFrames {
    std::uint64_t piece = 0;
    std::uint64_t start_frames = 0;
    std::uint64_t end_frames = 0;
};
struct CaptureSeconds {
    std::uint64_t piece = 0;
    double seconds = 0;
    bool operator==(const CaptureSeconds&) const = default;
};

// Given the guard of the capture's shared state (a poisoned one is released at once and gives none)
// and a reader of its open session (none when no session is open): the piece number and the length
// so far, (end - start) / 48000 seconds. The lock is released before the answer.
template <class Guard, class ReadSession>
std::optional<CaptureSeconds> capture_seconds(Guard guard, ReadSession read_session) {
    if (!guard.owns_lock() || guard.poisoned()) {
        guard.unlock();
        return std::nullopt;
    }
    std::optional<SessionFrames> s = read_session(*guard);
    guard.unlock();
    if (!s) return std::nullopt;
    return CaptureSeconds{s->piece, (double(s->end_frames) - double(s->start_frames)) / 48000.0};
}

template <class Capture>
Result<Capture> require_opened_capture(std::optional<Capture> capture) {
    if (!capture) return fail(std::string(kCaptureClosedAsItOpened));
    return std::move(*capture);
}

}  // namespace mivo::app
