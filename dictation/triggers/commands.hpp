// The triggers inside the application: the key hooks, the arming and the bodies of dictate_arm,
// dictate_triggers, dictate_choose, dictate_keys_heard,
// wake_set, wake_status and wake_clip.
#pragma once
#include <memory>

#include "dictation/engine/commands.hpp"
#include "dictation/triggers/talk.hpp"
#include "dictation/triggers/wake.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::dictation::triggers {

// The engine's parts as the triggers want them: presses name their trigger key as the settings do.
// The application lends them (with its own) as its EngineParts state.
EngineParts engine_parts();

struct TriggerEngine {
    std::shared_ptr<Dictate> dictate;  // kept alive while the arming lives
    std::shared_ptr<input::InputLayer> layer;
    std::unique_ptr<KeyHooks> hooks;
    std::unique_ptr<Arming> arming;
    WakeWords wake;
    ~TriggerEngine() { arming.reset(); }
};

// The application's triggers, made and managed on first use, over the input layer the program's
// start chose (`keys`, never none), and over the application's one engine.
TriggerEngine& trigger_engine(shell::App& app, const std::shared_ptr<input::InputLayer>& keys);

// The triggers' commands, which belong to the dictation engine: dictate_arm, dictate_triggers,
// dictate_keys_heard, wake_set, wake_status and wake_clip (dictate_choose is one of the shell's,
// answered here).
shell::CommandList trigger_command_list();

// `keys`: the input layer the hooks are installed on, lent by the program's start.
Status register_trigger_commands(shell::CommandRegistry& registry, std::shared_ptr<input::InputLayer> keys);

}  // namespace mivo::dictation::triggers
