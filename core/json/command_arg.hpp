// Reading a command's argument from a call of the pages: the call carries its arguments as one JSON
// object (each argument under its camelCase key) or, for a few commands, raw bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::json {

struct CallArgs {
    std::variant<Value, std::vector<std::uint8_t>> body = Value::object();

    CallArgs() = default;
    CallArgs(Value v) : body(std::move(v)) {}
    CallArgs(std::vector<std::uint8_t> bytes) : body(std::move(bytes)) {}
    bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(body); }
    const Value* json() const { return std::get_if<Value>(&body); }
    const std::vector<std::uint8_t>* bytes() const { return std::get_if<std::vector<std::uint8_t>>(&body); }
};

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

namespace detail {
// Finds the argument's value; nullptr when missing. Fails for a raw-bytes call.
inline Result<const Value*> find_arg(std::string_view command, std::string_view key, const CallArgs& args) {
    if (args.is_bytes())
        return fail(invalid_args(key, command,
                                 "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
    const Value* obj = args.json();
    if (!obj->is_object()) return nullptr;
    auto it = obj->find(std::string(key));
    if (it == obj->end()) return nullptr;
    return &*it;
}
}  // namespace detail

// A required argument.
template <class T>
Result<T> read_command_arg(std::string_view command, std::string_view key, const CallArgs& args) {
    auto found = detail::find_arg(command, key, args);
    if (!found) return fail(found.error());
    if (*found == nullptr)
        return fail(invalid_args(key, command,
                                 "command " + std::string(command) + " missing required key " + std::string(key)));
    auto v = read_value<T>(**found);
    if (!v) return fail(invalid_args(key, command, v.error()));
    return v;
}

// An optional argument: missing or null is absent.
template <class T>
Result<std::optional<T>> read_command_arg_optional(std::string_view command, std::string_view key,
                                                   const CallArgs& args) {
    auto found = detail::find_arg(command, key, args);
    if (!found) return fail(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto v = read_value<T>(**found);
    if (!v) return fail(invalid_args(key, command, v.error()));
    return std::optional<T>(std::move(*v));
}

}  // namespace mivo::json
