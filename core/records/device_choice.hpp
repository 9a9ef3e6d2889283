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

// What one half of a recording got: the device it opened (its name, its id, whether that was the
// default in place of a device that is gone), or why it did not open.
struct HalfChoice {
    std::string name;
    std::string uid;
    bool fell_back = false;
    std::optional<MicFailure> missing;
    std::string error;
};

// What each half got; its JSON lays the halves' values out flat ("mic", "micUid", "output", …).
struct DeviceChoice {
    HalfChoice mic;
    HalfChoice output;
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
    using H = HalfChoice;
    static const auto info = record<D>(
        "DeviceChoice", field("mic", &D::mic, &H::name), field("output", &D::output, &H::name),
        field("micUid", &D::mic, &H::uid), field("outputUid", &D::output, &H::uid),
        field("micFellBack", &D::mic, &H::fell_back), field("outputFellBack", &D::output, &H::fell_back),
        field("micMissing", &D::mic, &H::missing), field("outputMissing", &D::output, &H::missing),
        field("micError", &D::mic, &H::error), field("outputError", &D::output, &H::error));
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

