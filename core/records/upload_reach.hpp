// How far an upload has gone: the payload of "mivo://upload-reach".
#pragma once
#include <cstdint>
#include <string>

#include "core/json/record.hpp"

namespace mivo::records {

struct UploadReach {
    std::string recording_id;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
};
inline const auto& record_info(const UploadReach*) {
    using namespace mivo::json;
    static const auto info = record<UploadReach>("UploadReach", field("recordingId", &UploadReach::recording_id),
                                                 field("sent", &UploadReach::sent),
                                                 field("total", &UploadReach::total));
    return info;
}
// The payload of "mivo://upload-reach"; `sent` never goes above `total`.
std::string serialize_upload_progress(const UploadReach& reach);

}  // namespace mivo::records
