// Per-process loopback: a capture that hears one process tree, or every program but one tree, set
// up with a 5 s limit.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>

#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

inline constexpr Nanos kProcessLoopbackLimit = std::chrono::milliseconds(5000);

std::expected<std::unique_ptr<mivo::audio::CaptureStream>, HalfFailure> activate_process_loopback(
    mivo::audio::Backend& be, std::uint32_t process_id, mivo::audio::LoopbackMode mode);

// How a failure to set it up reads: refused as unsupported (needing a newer system), timed out,
// or the layer's own words.
HalfFailure loopback_failure(const mivo::audio::Error& e);

}  // namespace mivo::capture::audio
