// Per-process loopback: an audio client that hears one process tree, or every program but one
// tree, activated synchronously with a 5 s limit.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>

#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

std::expected<std::unique_ptr<mivo::audio::AudioClient>, HalfFailure> activate_process_loopback(
    mivo::audio::Backend& be, std::uint32_t process_id, mivo::audio::LoopbackMode mode);

// How an activation failure reads.
HalfFailure loopback_failure(const mivo::audio::LoopbackFailure& f);

}  // namespace mivo::capture::audio
