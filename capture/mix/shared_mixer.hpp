// The open recording's mixer behind the mixer lock, shared by the half threads, the capture
// commands, the watchdog and the all-day worker. The lock can be poisoned; each caller decides
// what a poisoned lock means to it.
#pragma once
#include <memory>

#include "capture/mix/mixer.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::mix {

using MixerLock = Guarded<Mixer>;
using SharedMixer = std::shared_ptr<MixerLock>;

// Moves a freshly opened mixer behind its lock.
inline SharedMixer share_mixer(std::unique_ptr<Mixer> m) { return std::make_shared<MixerLock>(std::move(*m)); }

}  // namespace mivo::mix
