#include "core/records/start_request.hpp"

namespace mivo::records {

Result<StartRequest> read_start_request(const json::Value& v) { return json::read_value<StartRequest>(v); }

Result<StartRequest> read_command_arg_start_request(const json::CallArgs& args) {
    return json::read_command_arg<StartRequest>("start_capture", "payload", args);
}

std::optional<std::uint32_t> source_process_id(const std::optional<std::string>& source_id) {
    if (!source_id) return std::nullopt;
    std::string_view s = *source_id;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace mivo::records
