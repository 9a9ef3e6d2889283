// Plugs the dictation history's commands into the application's command registry:
// dictation_history, dictation_audio, dictation_forget (blocking pool), dictation_unsent,
// dictation_sound, dictation_set_owner, discard_import, opens_scheme, and dictation_deliver,
// dictation_window_words and dictation_before_cursor (blocking pool) when a desktop is given.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "dictation/delivery/deliver.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::dictation {

struct DeliveryEnv {
    std::function<Result<std::filesystem::path>()> data_folder;  // default: the user's data folder
    Clock* clock = nullptr;                                       // default: the system clock
    // Where `dictation_set_owner` puts the owner of the dictations to come (the program's start
    // lends its dictation engine's); default: nowhere.
    std::function<void(std::optional<std::string>)> set_owner;
    // Where `dictation_deliver` tells the pages (every window; the program's start lends the
    // application's events): payloads as values, and records as their writers' texts; default:
    // nowhere.
    Emit emit;
    std::function<void(std::string_view event, std::string_view payload_json)> emit_text;
    // The desktop that `dictation_deliver` pastes into; without it the command is not offered.
    std::shared_ptr<DeliveryHost> delivery;
    // The random part of the history ids that deliveries make; default: a thread-local generator.
    std::function<std::uint16_t()> random16;
};

// "no local data folder: " and the reason, as every command of the history says it.
Result<std::filesystem::path> history_data_folder(const DeliveryEnv& env);

// The owner named by `dictation_set_owner`: absent, null or blank (Unicode white space) is none;
// any other text is kept as sent.
std::optional<std::string> owner_from_argument(const std::optional<std::string>& user);

// Registers the pill card's two listeners ("mivo://pill-copy", "mivo://pill-card-closed") on the
// application for the rest of its life.
void listen_pill_card(shell::App& app, std::shared_ptr<DeliveryHost> host);

// The commands of delivery and the history: those registered here, and dictate_mics (answered by
// the engine), dictation_save_audio (by the windows, which show the panel), dictation_settled and
// dictation_mark (by the application, which holds the journal's file).
shell::CommandList delivery_command_list();

Status register_delivery_commands(shell::CommandRegistry& registry, DeliveryEnv env = {});

}  // namespace mivo::dictation
