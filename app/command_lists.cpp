/*
 * Gathers the subsystems' command lists in a fixed order and joins them into one shared, read-only
 * table.
 */
#include "app/command_lists.hpp"

#include "app/shell_commands.hpp"
#include "app/signin_keeper.hpp"
#include "app/updater/updater.hpp"
#include "app/url_opener.hpp"
#include "app/windows/windows_commands.hpp"
#include "capture/plugin/capture_commands.hpp"
#include "core/runtime/fault.hpp"
#include "dictation/delivery/commands.hpp"
#include "dictation/engine/commands.hpp"
#include "dictation/triggers/commands.hpp"
#include "service/commands/register_service_commands.hpp"
#include "service/signin/signin_commands.hpp"

namespace mivo::app {

// A subsystem's commands reach the table only through its entry here, so a new list has to be
// added to this one.
std::vector<shell::CommandList> command_lists() {
    return {
        shell_command_list(),
        dictation::engine_command_list(),
        dictation::triggers::trigger_command_list(),
        dictation::delivery_command_list(),
        service::service_command_list(),
        service::signin_command_list(),
        sign_in_keeping_command_list(),
        windows::windows_command_list(),
        capture::plugin::capture_command_list(),
        opener_command_list(),
        updater::updater_command_list(),
    };
}

std::shared_ptr<const shell::CommandTable> command_table() {
    auto table = shell::table_of(command_lists());
    // The dereference below relies on program_fault not returning. The error text is passed along,
    // so that the fault says why the lists could not be joined.
    if (!table) program_fault("the program's command table cannot be put together: " + table.error());
    return *table;
}

}  // namespace mivo::app
