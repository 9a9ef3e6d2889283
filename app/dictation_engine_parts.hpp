// What the program lends the dictation engine: trigger keys named as the settings name them, whether
// a meeting is being recorded (the desk's view of the capture), and the start, stop and tick cues
// played on the desk's cue player. The program manages them as the application's EngineParts from
// its start, so the engine is built with them whichever command reaches it first.
#pragma once
#include "dictation/engine/commands.hpp"

namespace mivo::app {

dictation::EngineParts dictation_engine_parts();

}  // namespace mivo::app
