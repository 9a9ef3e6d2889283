// The triggers inside the application: the key hooks, the arming and the bodies of dictate_arm,
// dictate_triggers, dictate_choose, dictate_keys_heard,
// wake_set, wake_status and wake_clip.
#pragma once
#include <memory>
#include <mutex>

#include "dictation/engine/commands.hpp"
#include "dictation/triggers/talk.hpp"
#include "dictation/triggers/wake.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::dictation::triggers {

// The engine's parts as the triggers want them: presses name their trigger key as the settings do.
// The program's start lends them (with its own) to the engine.
EngineParts engine_parts();

struct TriggerEngine {
    std::shared_ptr<Dictate> dictate;  // kept alive while the arming lives
    std::shared_ptr<input::InputLayer> layer;
    std::unique_ptr<KeyHooks> hooks;
    std::unique_ptr<Arming> arming;
    WakeWords wake;
    ~TriggerEngine() { arming.reset(); }
};

// The program's triggers, made by its start over the input layer it chose and its one engine, and
// lent to the triggers' commands; the hooks, the arming and the wake words (and the engine with
// them) are built at their first use.
class TriggerSlot {
public:
    TriggerSlot(std::shared_ptr<EngineSlot> engine, std::shared_ptr<input::InputLayer> keys)
        : engine_(std::move(engine)), keys_(std::move(keys)) {}
    ~TriggerSlot() { reset(); }
    TriggerSlot(const TriggerSlot&) = delete;
    TriggerSlot& operator=(const TriggerSlot&) = delete;

    TriggerEngine& get();
    // The triggers go (their hooks removed), before the engine they press on goes.
    void reset();

private:
    std::shared_ptr<EngineSlot> engine_;
    std::shared_ptr<input::InputLayer> keys_;
    std::mutex lock_;
    std::unique_ptr<TriggerEngine> triggers_;
};

// The triggers' commands, which belong to the dictation engine: dictate_arm, dictate_triggers,
// dictate_keys_heard, wake_set, wake_status and wake_clip (dictate_choose is one of the shell's,
// answered here).
shell::CommandList trigger_command_list();

Status register_trigger_commands(shell::CommandRegistry& registry, std::shared_ptr<TriggerSlot> triggers);

}  // namespace mivo::dictation::triggers
