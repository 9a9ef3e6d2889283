// The arguments "req" of the service client's commands: `UploadRequest` (`upload_recording`),
// `LiveRequest` (`push_live`, `abandon_live`) and `AttachRequest` (`upload_attachment`). Each starts
// with the service's base URL, the user's access token and the recording's id on the service. The
// program only reads these records; the token is a credential and has no writer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/records/secret_text.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct UploadRequest {
    std::string api_base;
    SecretText token;
    std::string recording_id;
    std::string path;
    std::optional<double> duration_sec;
    std::optional<double> wall_clock_sec;
    std::int64_t interruptions = 0;
    std::optional<std::string> mime;  // absent: the upload gives "audio/mp4"
    std::string client;
    std::optional<std::string> lang;
    bool single_file = false;
};

struct LiveRequest {
    std::string api_base;
    SecretText token;
    std::string recording_id;
    std::string path;
    std::optional<std::string> lang;
};

struct AttachRequest {
    std::string api_base;
    SecretText token;
    std::string recording_id;
    std::string attachment_id;
    std::string path;
    std::string name;
    std::string mime;
    std::optional<std::uint32_t> at_sec;
    std::string origin;
};

// Array form: 9 to 11 elements; `lang` and `singleFile` may be left off the end.
inline const auto& record_info(const UploadRequest*) {
    using namespace mivo::json;
    static const auto info = record<UploadRequest>(
        "UploadRequest", field("apiBase", &UploadRequest::api_base), field("token", &UploadRequest::token),
        field("recordingId", &UploadRequest::recording_id), field("path", &UploadRequest::path),
        field("durationSec", &UploadRequest::duration_sec), field("wallClockSec", &UploadRequest::wall_clock_sec),
        field("interruptions", &UploadRequest::interruptions), field("mime", &UploadRequest::mime),
        field("client", &UploadRequest::client), field("lang", &UploadRequest::lang).or_default(std::nullopt),
        field("singleFile", &UploadRequest::single_file).or_default(false));
    return info;
}

// Array form: exactly five elements; `lang` may be null.
inline const auto& record_info(const LiveRequest*) {
    using namespace mivo::json;
    static const auto info =
        record<LiveRequest>("LiveRequest", field("apiBase", &LiveRequest::api_base),
                            field("token", &LiveRequest::token), field("recordingId", &LiveRequest::recording_id),
                            field("path", &LiveRequest::path), field("lang", &LiveRequest::lang));
    return info;
}

// Array form: nine elements; `atSec` takes its default only when the array ends before it, and then
// `origin` is missing.
inline const auto& record_info(const AttachRequest*) {
    using namespace mivo::json;
    static const auto info = record<AttachRequest>(
        "AttachRequest", field("apiBase", &AttachRequest::api_base), field("token", &AttachRequest::token),
        field("recordingId", &AttachRequest::recording_id), field("attachmentId", &AttachRequest::attachment_id),
        field("path", &AttachRequest::path), field("name", &AttachRequest::name),
        field("mime", &AttachRequest::mime), field("atSec", &AttachRequest::at_sec).or_default(std::nullopt),
        field("origin", &AttachRequest::origin));
    return info;
}

Result<UploadRequest> read_upload_request(const json::Value& v);
Result<LiveRequest> read_live_request(const json::Value& v);
Result<AttachRequest> read_attach_request(const json::Value& v);

// The argument "req" of `upload_recording`.
Result<UploadRequest> read_command_arg_upload_request(const json::CallArgs& args);
// The argument "req" of `push_live` or of `abandon_live` (`command` names which).
Result<LiveRequest> read_command_arg_live_request(std::string_view command, const json::CallArgs& args);
// The argument "req" of `upload_attachment`.
Result<AttachRequest> read_command_arg_attach_request(const json::CallArgs& args);

}  // namespace mivo::records
