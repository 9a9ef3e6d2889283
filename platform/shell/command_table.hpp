// The command table's parts: a command's entry (its name, its arguments in reading order with their
// kinds and camelCase keys, how it runs), the list in which each subsystem declares its commands,
// the table that the application puts together from those lists, and the registry of the bodies.
// The shell knows no subsystem: each declares its own list beside its bodies, and the application
// adds every list to one table. A command whose body is not registered is unknown to the
// dispatcher, and the shell answers "command <name> not found".
#pragma once
#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/command.hpp"
#include "core/json/command_arg.hpp"

namespace mivo::shell {

// The application handle (app.hpp): a body that uses a part of the shell includes it itself.
class App;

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

// How the dispatcher runs a command's body: `sync` on the calling thread (the main thread) before it
// returns (a body that waits hands its wait to a pool and answers from there); `task` and
// `task_no_args` on a pool, the arguments read there (a body registered as blocking on the blocking
// pool, the others on the command pool).
enum class Route { sync, task, task_no_args };

// Reads one record argument; the value goes into the std::any.
using RecordReader = Result<std::any> (*)(std::string_view command, std::string_view key, const json::CallArgs& args);

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    RecordReader reader = nullptr;
};

struct CommandSpec {
    std::string_view name;  // as the command's failure texts name it
    std::vector<ArgSpec> args;
    Route route;
    std::string_view alias_of = {};  // non-empty for the second name of an alias pair (of the same list)
};

// The arguments of a table entry, by kind: `{arg::app(), arg::text("event")}`.
namespace arg {
template <class T>
Result<std::any> read_required(std::string_view command, std::string_view key, const json::CallArgs& args) {
    auto v = json::read_command_arg<T>(command, key, args);
    if (!v) return fail(v.error());
    return std::any(std::move(*v));
}
// Missing or null: none (std::optional<T>).
template <class T>
Result<std::any> read_optional(std::string_view command, std::string_view key, const json::CallArgs& args) {
    auto v = json::read_command_arg_optional<T>(command, key, args);
    if (!v) return fail(v.error());
    return std::any(std::move(*v));
}
inline ArgSpec app() { return {"", ArgKind::app}; }
inline ArgSpec window() { return {"", ArgKind::window}; }
inline ArgSpec text(std::string_view k) { return {k, ArgKind::text}; }
inline ArgSpec opt_text(std::string_view k) { return {k, ArgKind::opt_text}; }
inline ArgSpec boolean(std::string_view k) { return {k, ArgKind::boolean}; }
inline ArgSpec number(std::string_view k) { return {k, ArgKind::number}; }
inline ArgSpec u64(std::string_view k) { return {k, ArgKind::u64}; }
inline ArgSpec texts(std::string_view k) { return {k, ArgKind::texts}; }
inline ArgSpec u64s(std::string_view k) { return {k, ArgKind::u64s}; }
// A record read by its reader (required).
template <class T>
ArgSpec record(std::string_view k) {
    return {k, ArgKind::record, &read_required<T>};
}
// A record, or none when missing or null.
template <class T>
ArgSpec opt_record(std::string_view k) {
    return {k, ArgKind::record, &read_optional<T>};
}
// Missing or null: none; else a non-negative integer.
inline ArgSpec opt_u64(std::string_view k) { return opt_record<std::uint64_t>(k); }
}  // namespace arg

// The commands one subsystem declares. With a facility, the pages call each as
// "plugin:<facility>|<name>" (the name the command gate knows it by); without one, by its name.
struct CommandList {
    std::string_view subsystem;
    std::string_view facility;
    std::vector<CommandSpec> commands;
};

// One command of the table: the name the pages call, the list that declared it, its entry.
struct TableCommand {
    std::string key;
    std::string_view subsystem;
    std::string_view facility;
    CommandSpec spec;
};

// The commands the pages can call, put together from the subsystems' lists.
class CommandTable {
public:
    // Adds a subsystem's list. Fails, adding nothing, for a list without a subsystem, a name
    // that is in the table already or twice in the list, and an alias whose first name is not
    // before it in the same list.
    Status add(CommandList list);
    // By the name the pages call (byte for byte).
    const TableCommand* find(std::string_view key) const;
    // In the order added.
    const std::deque<TableCommand>& commands() const { return commands_; }

private:
    std::deque<TableCommand> commands_;
    std::map<std::string, const TableCommand*, std::less<>> by_key_;
};

// A table of the lists given, in their order; the first list that cannot be added is the failure.
Result<std::shared_ptr<const CommandTable>> table_of(std::vector<CommandList> lists);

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
    // What the command gate resolved for the call (for example URL scopes); null when nothing.
    nlohmann::json scopes;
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

// The bodies of a table's commands, by the names the pages call.
class CommandRegistry {
public:
    explicit CommandRegistry(std::shared_ptr<const CommandTable> table);

    // Fails when the name is not in the table or a body is there already, and when a body that
    // blocks is given for a command that is answered on the calling thread. The second name of an
    // alias pair shares the body registered for the first.
    Status add(std::string_view key, CommandBody body, Blocks blocks = Blocks::no);
    // Puts `wrapper(body)` in place of the command's registered body (and its aliases' with it), so
    // that a layer above the one that registered it can act around every call; fails when no body
    // is registered for the key.
    Status wrap(std::string_view key, const std::function<CommandBody(CommandBody)>& wrapper);
    const CommandBody* body(std::string_view key) const;
    bool blocks(std::string_view key) const;
    // Table names that have no body yet, in table order.
    std::vector<std::string_view> missing() const;
    const CommandTable& table() const { return *table_; }

private:
    std::shared_ptr<const CommandTable> table_;
    std::map<std::string, CommandBody, std::less<>> bodies_;
    std::map<std::string, bool, std::less<>> blocking_;
};

}  // namespace mivo::shell
