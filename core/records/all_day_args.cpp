/*
 * Reads the arguments of the all-day commands into typed records through json::read_value and each
 * type's record_info.
 */
#include "core/records/all_day_args.hpp"

namespace mivo::records {

Result<StartDay> read_start_day(const json::Value& v) { return json::read_value<StartDay>(v); }
Result<StopDay> read_stop_day(const json::Value& v) { return json::read_value<StopDay>(v); }
Result<AckDay> read_ack_day(const json::Value& v) { return json::read_value<AckDay>(v); }

}  // namespace mivo::records
