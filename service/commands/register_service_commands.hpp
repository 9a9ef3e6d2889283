// Plugs the service client's upload commands into the application's command registry:
// upload_recording, push_live, abandon_live, upload_attachment and discard_local. Their bodies
// block (requests, retry pauses, file work) for minutes and run on the blocking pool.
#pragma once
#include "service/client/service_env.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::service {

// The five upload commands, which belong to the service client.
shell::CommandList service_command_list();

// `base` gives the clock, the data folder, the picked files and the HTTP settings; events go to
// the calling application's pages ("mivo://upload-reach").
Status register_service_commands(shell::CommandRegistry& registry, ServiceEnv base = {});

}  // namespace mivo::service
