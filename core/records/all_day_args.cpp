#include "core/records/all_day_args.hpp"

namespace mivo::records {

Result<StartDay> read_start_day(const json::Value& v) { return json::read_value<StartDay>(v); }
Result<StopDay> read_stop_day(const json::Value& v) { return json::read_value<StopDay>(v); }
Result<AckDay> read_ack_day(const json::Value& v) { return json::read_value<AckDay>(v); }

Result<std::optional<StartDay>> read_command_arg_start_day(const json::CallArgs& args) {
    return json::read_command_arg_optional<StartDay>("start_all_day", "payload", args);
}
Result<std::optional<StopDay>> read_command_arg_stop_day(const json::CallArgs& args) {
    return json::read_command_arg_optional<StopDay>("stop_all_day", "payload", args);
}
Result<AckDay> read_command_arg_ack_day(const json::CallArgs& args) {
    return json::read_command_arg<AckDay>("all_day_ack", "payload", args);
}

}  // namespace mivo::records
