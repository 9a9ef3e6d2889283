// Small shaping routines that command bodies of other subsystems use at one point each: they turn an
// intermediate result into the value the body needs or into a plain-English failure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::uint64_t kSmallFileBytes = 4096;
inline constexpr std::string_view kNoAuthCode = "no-auth-code|the sign-in returned no authorization code";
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

Result<std::string> require_auth_code(std::optional<std::string> code);

template <class Capture>
Result<Capture> require_opened_capture(std::optional<Capture> capture) {
    if (!capture) return fail(std::string(kCaptureClosedAsItOpened));
    return std::move(*capture);
}

// A chosen path as text: UTF-16 units that form no character become U+FFFD, one per unpaired unit.
std::optional<std::string> picked_path_text(const std::optional<std::u16string>& path);

// True when the size query succeeded and the file is smaller than 4096 bytes.
bool is_small_file(const Result<std::uint64_t>& size);

// A built client as it is, or "cannot build an http client: " + the network failure text.
template <class Client, class NetworkText>
Result<Client> http_client_or_error_text(Result<Client> built, NetworkText network_text) {
    if (built) return std::move(*built);
    return fail("cannot build an http client: " + std::string(network_text(built.error())));
}

// None on success, else "could not open a browser to <what>: <failure>".
std::optional<std::string> browser_open_error_text(const Status& opened, std::string_view what);

}  // namespace mivo::app
