/*
 * Looks a command up in the registry, reads its arguments and runs its body, either on the calling
 * thread or as a task on one of two pools. Unreadable arguments, a throwing body and a refused
 * task all end as a failure on the responder; the return value says only whether the command and
 * its body were found.
 */
#include "app/dispatcher.hpp"

#include <exception>

#include "platform/shell/command.hpp"

namespace mivo::app {
namespace {

// Turns an exception from the body into the command's failure, so that it leaves neither invoke
// nor a pool task. A thrown value that is no std::exception has no text to pass on, hence the
// empty one.
void run_body(const shell::CommandBody& body, shell::App& app, const shell::Args& args, const shell::Responder& responder) {
    try {
        body(app, args, responder);
    } catch (const std::exception& e) {
        responder.fail(shell::command_threw(args.command, e.what()));
    } catch (...) {
        responder.fail(shell::command_threw(args.command, ""));
    }
}

}  // namespace

Dispatcher::Dispatcher(shell::CommandRegistry registry, std::shared_ptr<TaskPool> pool, BlockingPool* blocking)
    : registry_(std::move(registry)), pool_(std::move(pool)), blocking_(blocking ? blocking : &blocking_pool()) {}

bool Dispatcher::invoke(shell::App& app, shell::CommandCall& call) {
    const shell::TableCommand* command = registry_.table().find(call.command);
    if (!command) return false;
    const shell::CommandSpec* spec = &command->spec;
    const shell::CommandBody* body = registry_.body(call.command);
    if (!body) return false;
    shell::Responder responder = call.responder;
    if (spec->route == shell::Route::sync) {
        auto args = shell::read_args(*spec, call.window, shell::call_args_of(call));
        if (!args) {
            responder.fail(args.error());
            return true;
        }
        args->scopes = call.scopes;
        run_body(*body, app, *args, responder);
        return true;
    }
    // Asynchronous: the task owns what it needs of the call and reads the arguments itself.
    auto call_args = shell::call_args_of(call);
    std::string window = call.window;
    shell::CommandBody task_body = *body;
    // The task keeps bare pointers to the app and the spec, so both must outlive it. The rest is
    // copied or moved in, because the task may run after this call has returned.
    shell::App* a = &app;
    auto task = [spec, task_body, a, responder, call_args = std::move(call_args), window = std::move(window),
                 scopes = call.scopes] {
        auto args = shell::read_args(*spec, window, call_args);
        if (!args) {
            responder.fail(args.error());
            return;
        }
        args->scopes = scopes;
        run_body(task_body, *a, *args, responder);
    };
    // The task holds its own copy of the responder, so the one here can still answer when a pool
    // refuses the task.
    const bool posted = registry_.blocks(call.command) ? blocking_->submit(std::move(task)) : pool_->post(std::move(task));
    // The pools stop only when the program ends; the pages know this sentence.
    if (!posted) responder.fail("command " + call.command + " could not be run: the program is ending");
    return true;
}

shell::CommandHandler invoke_handler(std::shared_ptr<Dispatcher> dispatcher) {
    return [dispatcher](shell::App& app, shell::CommandCall& call) { return dispatcher->invoke(app, call); };
}

}  // namespace mivo::app
