// The application's command table: every command the pages call by name (without "plugin:"), its
// arguments in reading order with their kinds and camelCase keys, how it runs, and the subsystem
// whose body answers it. Bodies are plugged in per subsystem (CommandRegistry); a command whose body
// is not registered is unknown to the dispatcher and the shell answers "command <name> not found".
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/command.hpp"
#include "core/json/command_arg.hpp"

namespace mivo::shell {

enum class ArgKind {
    app,       // the application handle (nothing read)
    window,    // the calling window (nothing read)
    text,      // JSON string
    opt_text,  // missing or null: none; else a JSON string
    boolean,   // JSON true/false
    number,    // any JSON number, as a 64-bit float
    u64,       // integer 0..2^64-1
    texts,     // array of strings
    u64s,      // array of non-negative integers
    record,    // a record read by its reader
};

enum class Route { sync, task, task_no_args, dispatcher };

enum class Subsystem { shell, dictation_engine, dictation_delivery, service_client, windows_tray };

// Reads one record argument; the value goes into the std::any.
using RecordReader = Result<std::any> (*)(std::string_view command, std::string_view key, const json::CallArgs& args);

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    RecordReader reader = nullptr;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    Route route;
    Subsystem owner;
    std::string_view alias_of;  // non-empty for the second name of an alias pair
};

// The 86 commands and 2 aliases, in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// The arguments of one call, read in table order. Kinds app and window hold nothing in `values`
// (their slot is empty); the calling window's label is in `window`.
struct Args {
    std::string command;
    std::string window;
    std::vector<std::any> values;

    template <class T>
    const T& at(std::size_t i) const {
        return std::any_cast<const T&>(values.at(i));
    }
    const std::string& text(std::size_t i) const { return at<std::string>(i); }
    const std::optional<std::string>& opt_text(std::size_t i) const { return at<std::optional<std::string>>(i); }
    bool boolean(std::size_t i) const { return at<bool>(i); }
    double number(std::size_t i) const { return at<double>(i); }
    std::uint64_t u64(std::size_t i) const { return at<std::uint64_t>(i); }
};

// Reads the arguments of `spec` from a call; the first failing argument's text is the failure.
Result<Args> read_args(const CommandSpec& spec, const std::string& window, const json::CallArgs& call_args);

json::CallArgs call_args_of(const shell::CommandCall& call);

// A command's body: answers through the responder, now or later (once).
using CommandBody = std::function<void(shell::App&, const Args&, const shell::Responder&)>;

class CommandRegistry {
public:
    // Fails when the name is not in the table or a body is there already. The second name of an
    // alias pair shares the body registered for the first.
    Status add(std::string_view name, CommandBody body);
    const CommandBody* body(std::string_view name) const;
    // Table names that have no body yet, in table order.
    std::vector<std::string_view> missing() const;

private:
    std::map<std::string, CommandBody, std::less<>> bodies_;
};

}  // namespace mivo::shell
