// What the program lends the dictation engine: trigger keys named as the settings name them, and
// the start, stop and tick cues played on the desk's cue player.
#pragma once
#include "dictation/engine/commands.hpp"

namespace mivo::app {

dictation::EngineParts dictation_engine_parts();

}  // namespace mivo::app
