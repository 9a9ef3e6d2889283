/*
 * Reads the three upload request records, each from a bare JSON value or from a command's argument
 * "req". Both routes use the same record description, so a field changed there changes for both.
 */
#include "core/records/upload_requests.hpp"

namespace mivo::records {

Result<UploadRequest> read_upload_request(const json::Value& v) { return json::read_value<UploadRequest>(v); }
Result<LiveRequest> read_live_request(const json::Value& v) { return json::read_value<LiveRequest>(v); }
Result<AttachRequest> read_attach_request(const json::Value& v) { return json::read_value<AttachRequest>(v); }

Result<UploadRequest> read_command_arg_upload_request(const json::CallArgs& args) {
    return json::read_command_arg<UploadRequest>("upload_recording", "req", args);
}

// Two commands share this record, so the caller passes the command name that the other argument
// readers fix themselves.
Result<LiveRequest> read_command_arg_live_request(std::string_view command, const json::CallArgs& args) {
    return json::read_command_arg<LiveRequest>(command, "req", args);
}

Result<AttachRequest> read_command_arg_attach_request(const json::CallArgs& args) {
    return json::read_command_arg<AttachRequest>("upload_attachment", "req", args);
}

}  // namespace mivo::records
