// The dictation engine inside the application: its managed state (the `Dictate` state with a host
// that sends events through the application handle) and the bodies of its commands:
// dictate_connect, dictate_abandon, dictate_settled, dictate_conversation, dictate_tick and
// dictate_mics.
#pragma once
#include <functional>
#include <memory>

#include "dictation/engine/dictate.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::dictation {

// What the application lends the engine beyond its handle; every member may stay empty. The
// application manages one EngineParts from its start, so that the engine is built with them
// whichever command or listener reaches it first.
struct EngineParts {
    std::function<bool(shell::App&)> capture_active;  // default: no recording
    std::function<void(shell::App&, Cue)> play_cue;    // default: silent
    std::function<std::string(std::uint64_t)> key_name;  // default: the code in decimal
    std::function<bool(shell::App&)> update_installing;  // default: never
    Dictate::StreamRunner runner;                   // default: the real speech-to-text stream
    // The audio layer the program's start chose; default: none, every device call fails.
    std::shared_ptr<audio::Backend> sound = audio::no_backend();
};

// The engine's managed state.
struct DictationEngine {
    std::shared_ptr<DictationHost> host;
    std::shared_ptr<Dictate> dictate;
};

// The application's engine, made and managed on first use with the EngineParts that the application
// manages (every part at its default when it manages none).
DictationEngine& dictation_engine(shell::App& app);

// The engine's commands: dictate_tick, dictate_connect, dictate_abandon, dictate_settled and
// dictate_conversation (dictate_mics is one of the delivery's, answered here).
shell::CommandList engine_command_list();

Status register_dictation_engine_commands(shell::CommandRegistry& registry);

}  // namespace mivo::dictation
