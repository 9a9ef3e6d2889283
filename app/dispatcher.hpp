// The command dispatcher the shell calls for every command that no facility's plugin takes (the
// capture's "plugin:capture|<name>" among them): matches the whole name in the registry's table
// (byte for byte), reads the arguments in table order and runs the body by its
// route: synchronous and dispatcher-answered bodies on the calling thread before it returns,
// asynchronous ones as a task on the async runtime, which reads the arguments itself. Bodies
// registered as blocking run on the blocking pool instead, so an upload that waits for minutes never
// holds one of the runtime's few workers.
#pragma once
#include <memory>

#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/command_table.hpp"
#include "app/task_pool.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace mivo::app {

class Dispatcher {
public:
    // `blocking` defaults to the process's blocking pool.
    Dispatcher(shell::CommandRegistry registry, std::shared_ptr<TaskPool> pool, BlockingPool* blocking = nullptr);
    // Answers whether it took the call (the name is in the table and has a body).
    bool invoke(shell::App& app, shell::CommandCall& call);
    const shell::CommandRegistry& registry() const { return registry_; }
    TaskPool& pool() { return *pool_; }

private:
    shell::CommandRegistry registry_;
    std::shared_ptr<TaskPool> pool_;
    BlockingPool* blocking_;
};

// The shell's command handler over a dispatcher.
shell::CommandHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace mivo::app
