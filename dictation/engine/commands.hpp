// The dictation engine inside the application: the slot that holds it (the `Dictate` state with a
// host over the parts the program lends) and the bodies of its commands:
// dictate_connect, dictate_abandon, dictate_settled, dictate_conversation, dictate_tick and
// dictate_mics.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "dictation/engine/dictate.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::dictation {

// What the program's start lends the engine; every member may stay empty.
struct EngineParts {
    std::function<bool()> capture_active;  // default: no recording
    std::function<void(Cue)> play_cue;      // default: silent
    std::function<std::string(std::uint64_t)> key_name;  // default: the code in decimal
    std::function<bool()> update_installing;  // default: never
    // Where the engine's events go (every window's pages); default: nowhere.
    std::function<void(std::string_view event, std::string_view payload_json)> emit;
    Dictate::StreamRunner runner;                   // default: the real speech-to-text stream
    // The audio layer the program's start chose; default: none, every device call fails.
    std::shared_ptr<audio::Backend> sound = audio::no_backend();
};

// The engine: its host and its `Dictate` state.
struct DictationEngine {
    std::shared_ptr<DictationHost> host;
    std::shared_ptr<Dictate> dictate;
};

// The program's one engine, made by its start and lent to whatever uses the engine (its commands,
// the triggers, the pill's settings, the quit path); the engine itself (with its timer thread) is
// built at its first use, with the parts given here.
class EngineSlot {
public:
    explicit EngineSlot(EngineParts parts = {}) : parts_(std::move(parts)) {}
    ~EngineSlot() { reset(); }
    EngineSlot(const EngineSlot&) = delete;
    EngineSlot& operator=(const EngineSlot&) = delete;

    DictationEngine& get();
    // Parts in place of those given, for an engine whose parts are made after the commands that use
    // it were registered; they must come before its first use (the engine built then keeps its own).
    void lend(EngineParts parts);
    // The engine goes (its threads joined), before what its parts reach goes at the program's end;
    // a later get() builds another.
    void reset();

private:
    std::mutex lock_;
    EngineParts parts_;
    std::shared_ptr<DictationEngine> engine_;
};

// The engine's commands: dictate_tick, dictate_connect, dictate_abandon, dictate_settled and
// dictate_conversation (dictate_mics is one of the delivery's, answered here).
shell::CommandList engine_command_list();

Status register_dictation_engine_commands(shell::CommandRegistry& registry, std::shared_ptr<EngineSlot> engine);

}  // namespace mivo::dictation
