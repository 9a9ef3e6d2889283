// Per-process loopback: an audio client that hears one process tree, or every program but one
// tree, activated synchronously with a 5 s limit.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>

#include "capture/windows/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::win {

std::expected<std::unique_ptr<audio::AudioClient>, HalfFailure> activate_process_loopback(
    audio::Backend& be, std::uint32_t process_id, audio::LoopbackMode mode);

// How an activation failure reads.
HalfFailure loopback_failure(const audio::LoopbackFailure& f);

}  // namespace mivo::capture::win
