// What the program lends the dictation engine: trigger keys named as the settings name them, whether
// a meeting is being recorded (the desk's view of the capture), the start, stop and tick cues played
// on the desk's cue player, whether the quit path has an idle install pending, the audio layer the
// start chose and the application's events.
#pragma once
#include <memory>

#include "app/app_events.hpp"
#include "app/quit_path.hpp"
#include "app/windows/desk.hpp"
#include "dictation/engine/commands.hpp"

namespace mivo::app {

// `desk` and `quit` are looked at while they live: they go with the application, and the quit path
// holds the engine's activity.
dictation::EngineParts dictation_engine_parts(std::weak_ptr<windows::Desk> desk, std::weak_ptr<QuitPath> quit,
                                              std::shared_ptr<audio::Backend> sound, std::shared_ptr<AppEvents> events);

}  // namespace mivo::app
