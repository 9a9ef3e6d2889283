// Plugs the service client's upload commands into the application's command registry:
// upload_recording, push_live, abandon_live, upload_attachment and discard_local. Their bodies
// block (requests, retry pauses, file work) for minutes and run on the blocking pool.
#pragma once
#include <memory>

#include "service/client/service_env.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::service {

// The five upload commands, which belong to the service client.
shell::CommandList service_command_list();

// `base` gives the clock, the data folder, the picked files and the HTTP settings; the uploads'
// progress ("mivo://upload-reach") goes to `events`, which the program's start lends (none: nowhere).
Status register_service_commands(shell::CommandRegistry& registry, ServiceEnv base = {}, std::shared_ptr<EventSink> events = nullptr);

}  // namespace mivo::service
