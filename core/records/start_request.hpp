// The argument "payload" of start_capture: which meeting, which sound source, which halves and devices.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/command_arg.hpp"

namespace mivo::records {

struct StartRequest {
    std::optional<std::string> meeting_id;
    std::optional<std::string> source_id;
    bool microphone = true;
    bool system = true;
    std::optional<std::string> mic_uid;
    std::optional<std::string> output_uid;
};

inline const auto& record_info(const StartRequest*) {
    using namespace mivo::json;
    static const auto info = record<StartRequest>(
        "StartRequest", field("meetingId", &StartRequest::meeting_id), field("sourceId", &StartRequest::source_id),
        field("microphone", &StartRequest::microphone).or_default(true),
        field("system", &StartRequest::system).or_default(true), field("micUid", &StartRequest::mic_uid),
        field("outputUid", &StartRequest::output_uid));
    return info;
}

Result<StartRequest> read_start_request(const json::Value& v);

// The process whose sound (with its children's) a source id asks for: decimal digits with an optional
// leading "+" that fit in 32 bits unsigned. Anything else asks for the sound of every program.
std::optional<std::uint32_t> source_process_id(const std::optional<std::string>& source_id);

}  // namespace mivo::records
