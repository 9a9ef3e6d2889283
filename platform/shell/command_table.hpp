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

// One argument of a command as its handler reads it: the key of the command's table entry and the
// type that the entry's kind reads into. Handlers declare theirs beside their bodies,
//     constexpr shell::Arg<std::string> kSaid{"said"};
// and read them with `args[kSaid]`, so an argument added to or moved in the table changes no
// handler. text and opt_text read std::string and std::optional<std::string>, boolean bool, number
// double, u64 std::uint64_t, texts and u64s vectors of those, a record its record type.
template <class T>
struct Arg {
    std::string_view key;
};

// The arguments of one call, read in table order. Kinds app and window hold nothing in `values`
// (their slot is empty); the calling window's label is in `window`.
struct Args {
    std::string command;
    std::string window;
    std::vector<std::string_view> keys;  // the table entry's keys, one for each value
    std::vector<std::any> values;

    // The argument named `arg`. A name that the command's table entry does not have, or a type that
    // its kind does not read into, is a wiring fault of the program (it ends the call's work).
    template <class T>
    const T& operator[](Arg<T> arg) const {
        const std::any& slot = slot_of(arg.key);
        if (const T* v = std::any_cast<T>(&slot)) return *v;
        wrong_kind(arg.key);
    }

private:
    const std::any& slot_of(std::string_view key) const;
    [[noreturn]] void wrong_kind(std::string_view key) const;
};

// Reads the arguments of `spec` from a call; the first failing argument's text is the failure.
Result<Args> read_args(const CommandSpec& spec, const std::string& window, const json::CallArgs& call_args);

json::CallArgs call_args_of(const shell::CommandCall& call);

// A command's body: answers through the responder, now or later (once).
using CommandBody = std::function<void(shell::App&, const Args&, const shell::Responder&)>;

// Whether a body can block for seconds (requests, retry pauses, file scans, waits on a person).
// Such bodies run on the blocking pool, never on one of the few command workers.
enum class Blocks { no, yes };

class CommandRegistry {
public:
    // Fails when the name is not in the table or a body is there already, and when a body that
    // blocks is given for a command that is answered on the calling thread. The second name of an
    // alias pair shares the body registered for the first.
    Status add(std::string_view name, CommandBody body, Blocks blocks = Blocks::no);
    const CommandBody* body(std::string_view name) const;
    bool blocks(std::string_view name) const;
    // Table names that have no body yet, in table order.
    std::vector<std::string_view> missing() const;

private:
    std::map<std::string, CommandBody, std::less<>> bodies_;
    std::map<std::string, bool, std::less<>> blocking_;
};

}  // namespace mivo::shell
