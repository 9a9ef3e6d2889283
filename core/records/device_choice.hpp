// What a starting recording got from the machine: the start answer and the device choice it carries.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace mivo::records {

// Why a half failed to open.
enum class MicFailure { NoDevice, Denied, Failed };

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::MicFailure> {
    static constexpr std::string_view name = "MicFailure";
    static constexpr std::array<std::pair<mivo::records::MicFailure, std::string_view>, 3> values{
        {{mivo::records::MicFailure::NoDevice, "noDevice"},
         {mivo::records::MicFailure::Denied, "denied"},
         {mivo::records::MicFailure::Failed, "failed"}}};
};

namespace mivo::records {

struct DeviceChoice {
    std::string mic;
    std::string output;
    std::string mic_uid;
    std::string output_uid;
    bool mic_fell_back = false;
    bool output_fell_back = false;
    std::optional<MicFailure> mic_missing;
    std::optional<MicFailure> output_missing;
    std::string mic_error;
    std::string output_error;
};

struct Started {
    std::string path;
    DeviceChoice devices;
    bool microphone = false;
    bool system = false;
};

inline const auto& record_info(const DeviceChoice*) {
    using namespace mivo::json;
    using D = DeviceChoice;
    static const auto info = record<D>(
        "DeviceChoice", field("mic", &D::mic), field("output", &D::output), field("micUid", &D::mic_uid),
        field("outputUid", &D::output_uid), field("micFellBack", &D::mic_fell_back),
        field("outputFellBack", &D::output_fell_back), field("micMissing", &D::mic_missing),
        field("outputMissing", &D::output_missing), field("micError", &D::mic_error),
        field("outputError", &D::output_error));
    return info;
}

inline const auto& record_info(const Started*) {
    using namespace mivo::json;
    static const auto info = record<Started>("Started", field("path", &Started::path),
                                             field("devices", &Started::devices),
                                             field("microphone", &Started::microphone),
                                             field("system", &Started::system));
    return info;
}

std::string write_start_capture_answer(const Started& started);
// The device choice as a free JSON value (its members come out in ascending key order).
json::Value write_device_choice(const DeviceChoice& choice);

// Whether two device choices keep the same microphone: a choice with a missing microphone never
// matches one without; otherwise the device ids decide when either has one, else the names.
bool same_mic_choice(const DeviceChoice& a, const DeviceChoice& b);

}  // namespace mivo::records

