// The arguments "payload" of the all-day commands start_all_day, stop_all_day and all_day_ack.
#pragma once
#include <optional>
#include <string>

#include "core/json/command_arg.hpp"

namespace mivo::records {

// An empty optional keeps "no value" apart from a limit of 0 or an empty text.
struct StartDay {
    std::optional<double> limit_sec;
    std::optional<std::string> mic_uid;
    std::optional<std::string> output_uid;
};
// The pointer is never read; its type alone picks the overload. The table is built on the first
// call, and later calls return the same object, so the reference stays valid.
inline const auto& record_info(const StartDay*) {
    using namespace mivo::json;
    static const auto info = record<StartDay>("StartDay", field("limitSec", &StartDay::limit_sec),
                                              field("micUid", &StartDay::mic_uid),
                                              field("outputUid", &StartDay::output_uid));
    return info;
}

struct StopDay {
    bool keep_held = false;
};
inline const auto& record_info(const StopDay*) {
    using namespace mivo::json;
    // A missing keepHeld reads as false, the same value a default-constructed StopDay has.
    static const auto info = record<StopDay>("StopDay", field("keepHeld", &StopDay::keep_held).or_default(false));
    return info;
}

struct AckDay {
    std::string id;
};
inline const auto& record_info(const AckDay*) {
    using namespace mivo::json;
    // Unlike keepHeld, id declares no default to fall back on.
    static const auto info = record<AckDay>("AckDay", field("id", &AckDay::id));
    return info;
}

Result<StartDay> read_start_day(const json::Value& v);
Result<StopDay> read_stop_day(const json::Value& v);
Result<AckDay> read_ack_day(const json::Value& v);

}  // namespace mivo::records
