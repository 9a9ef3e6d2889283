/*
 * Joins the declared command lists into one table, reads a call's arguments by a table entry, and
 * ties command bodies to the table's names. The lists go in first; a registry then holds the
 * finished table as const and checks each registration against it. For a call, call_args_of
 * presents the page's data, read_args turns it into typed slots in entry order, and a handler's
 * lookup goes through slot_of. The page's name for a command, with its facility prefix where it
 * has one, is the key shared by the table, the bodies and the blocking flags.
 */
#include "platform/shell/command_table.hpp"

#include <set>

#include "core/runtime/fault.hpp"

namespace mivo::shell {
namespace {

using K = ArgKind;

// The type put into the std::any must be exactly the one a handler names in its Arg, because
// any_cast converts nothing: a number is stored as double and cannot be read as int.
Result<std::any> read_one(const CommandSpec& spec, const ArgSpec& a, const json::CallArgs& args) {
    auto wrap = [](auto r) -> Result<std::any> {
        if (!r) return fail(r.error());
        return std::any(std::move(*r));
    };
    switch (a.kind) {
        case K::app:
        case K::window:
            // The empty value still takes a slot, so keys and values stay the same length.
            return std::any();
        case K::text:
            return wrap(json::read_command_arg<std::string>(spec.name, a.key, args));
        case K::opt_text:
            return wrap(json::read_command_arg_optional<std::string>(spec.name, a.key, args));
        case K::boolean:
            return wrap(json::read_command_arg<bool>(spec.name, a.key, args));
        case K::number:
            return wrap(json::read_command_arg<double>(spec.name, a.key, args));
        case K::u64:
            return wrap(json::read_command_arg<std::uint64_t>(spec.name, a.key, args));
        case K::texts:
            return wrap(json::read_command_arg<std::vector<std::string>>(spec.name, a.key, args));
        case K::u64s:
            return wrap(json::read_command_arg<std::vector<std::uint64_t>>(spec.name, a.key, args));
        case K::record:
            return a.reader(spec.name, a.key, args);
    }
    return std::any();
}

// The name the pages call.
std::string key_of(std::string_view facility, std::string_view name) {
    if (facility.empty()) return std::string(name);
    std::string key = "plugin:";
    key.append(facility).append("|").append(name);
    return key;
}

}  // namespace

Status CommandTable::add(CommandList list) {
    if (list.subsystem.empty()) return fail("a list of commands names no subsystem");
    std::set<std::string_view> in_list;
    // The whole list is checked before anything is stored, which is what lets a failed add leave
    // the table as it was. The names seen so far are kept apart because by_key_ does not hold this
    // list yet.
    for (const auto& spec : list.commands) {
        const std::string key = key_of(list.facility, spec.name);
        if (!spec.alias_of.empty() && !in_list.contains(spec.alias_of))
            return fail("the alias " + key + " names no command before it in its list");
        if (by_key_.contains(key) || !in_list.insert(spec.name).second)
            return fail("the command " + key + " is declared twice");
    }
    for (auto& spec : list.commands) {
        std::string key = key_of(list.facility, spec.name);
        commands_.push_back({key, list.subsystem, list.facility, std::move(spec)});
        // The map points into the deque, whose push_back never moves existing elements; in a
        // vector, growth would leave these pointers dangling.
        by_key_.emplace(std::move(key), &commands_.back());
    }
    return {};
}

const TableCommand* CommandTable::find(std::string_view key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const CommandTable>> table_of(std::vector<CommandList> lists) {
    auto table = std::make_shared<CommandTable>();
    for (auto& list : lists)
        if (auto st = table->add(std::move(list)); !st) return fail(st.error());
    // The table could be changed only while it was being filled; from here on its holders see it
    // as const.
    return std::shared_ptr<const CommandTable>(std::move(table));
}

Result<Args> read_args(const CommandSpec& spec, const std::string& window, const json::CallArgs& call_args) {
    Args out;
    out.command = std::string(spec.name);
    out.window = window;
    out.keys.reserve(spec.args.size());
    out.values.reserve(spec.args.size());
    for (const auto& a : spec.args) {
        auto v = read_one(spec, a, call_args);
        if (!v) return fail(v.error());
        // Key and value are pushed together, since slot_of matches them by index.
        out.keys.push_back(a.key);
        out.values.push_back(std::move(*v));
    }
    return out;
}

const std::any& Args::slot_of(std::string_view key) const {
    // App and window arguments have an empty key, so the empty-key test keeps a lookup from
    // landing on their valueless slots.
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (!key.empty() && keys[i] == key) return values[i];
    program_fault("the command " + command + " has no argument " + std::string(key) + " in its table entry");
}

void Args::wrong_kind(std::string_view key) const {
    program_fault("the command " + command + " reads its argument " + std::string(key) +
                  " as another type than its table entry's kind");
}

json::CallArgs call_args_of(const shell::CommandCall& call) {
    // A call holds either raw bytes or JSON, so at most one of these two branches applies.
    if (const auto* bytes = call.raw_args()) return json::CallArgs(*bytes);
    if (const auto* j = call.json_args()) return json::CallArgs(*j);
    return json::CallArgs();
}

CommandRegistry::CommandRegistry(std::shared_ptr<const CommandTable> table) : table_(std::move(table)) {
    // A null table becomes an empty one, so the other methods can dereference table_ unchecked;
    // every add then fails with the name not in the table.
    if (!table_) table_ = std::make_shared<const CommandTable>();
}

Status CommandRegistry::add(std::string_view key, CommandBody body, Blocks blocks) {
    const TableCommand* command = table_->find(key);
    if (!command) return fail("no command " + std::string(key) + " in the table");
    const CommandSpec& spec = command->spec;
    // Bodies are registered under the first name alone, and the loop below hands them to the
    // aliases. A direct registration of an alias could leave the pair with different bodies.
    if (!spec.alias_of.empty()) return fail("register " + std::string(spec.alias_of) + " instead of its alias");
    if (bodies_.contains(key)) return fail("the command " + std::string(key) + " has a body already");
    const bool long_wait = blocks == Blocks::yes;
    // A sync command runs on the calling thread, so a long wait there would hold up that thread
    // instead of a pool worker.
    if (long_wait && spec.route == Route::sync)
        return fail("the command " + std::string(key) + " is answered on the calling thread and cannot block");
    bodies_.emplace(std::string(key), body);
    blocking_.emplace(std::string(key), long_wait);
    // The aliases of a list follow their first name in that list.
    for (const auto& other : table_->commands())
        if (other.subsystem == command->subsystem && other.facility == command->facility &&
            other.spec.alias_of == spec.name) {
            bodies_.emplace(other.key, body);
            blocking_.emplace(other.key, long_wait);
        }
    return {};
}

Status CommandRegistry::wrap(std::string_view key, const std::function<CommandBody(CommandBody)>& wrapper) {
    auto it = bodies_.find(key);
    const TableCommand* command = table_->find(key);
    if (it == bodies_.end() || !command) return fail("the command " + std::string(key) + " has no body to wrap");
    // The wrapper runs once and its result is shared, so whatever state it captures is common to
    // the command and its aliases. A second wrap receives the already wrapped body, so the latest
    // wrapper is outermost. The blocking flag stays as add set it.
    const CommandBody wrapped = wrapper(it->second);
    it->second = wrapped;
    // The aliases of its list share its body, as add gave it to them.
    for (const auto& other : table_->commands())
        if (other.subsystem == command->subsystem && other.facility == command->facility &&
            other.spec.alias_of == command->spec.name)
            if (auto alias = bodies_.find(other.key); alias != bodies_.end()) alias->second = wrapped;
    return {};
}

bool CommandRegistry::blocks(std::string_view key) const {
    auto it = blocking_.find(key);
    // A key without a registered body counts as not blocking.
    return it != blocking_.end() && it->second;
}

const CommandBody* CommandRegistry::body(std::string_view key) const {
    auto it = bodies_.find(key);
    // The pointer leads into the map, where later registrations do not move it; a later wrap
    // replaces the body it points to.
    return it == bodies_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandRegistry::missing() const {
    std::vector<std::string_view> out;
    // Aliases are listed as well while their first name has no body. The views point at keys owned
    // by the table, so they must not outlive it.
    for (const auto& command : table_->commands())
        if (!bodies_.contains(command.key)) out.push_back(command.key);
    return out;
}

}  // namespace mivo::shell
