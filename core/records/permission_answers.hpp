// Answers of the permission and file-pick commands: `permissions_mic_check` (a MicCheck or null),
// `permissions_read` (always null; its record is written but never filled), `pick_file` and
// `pick_audio` (the chosen file, or null when the panel was cancelled). An answer that may be null
// is written from a std::optional of its record: absent writes "null".
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.hpp"

namespace mivo::records {

// The Windows privacy switch that keeps the program from the microphone.
enum class MicSwitch { Device, User, DesktopApps, ThisApp };

struct MicCheck {
    std::optional<MicSwitch> switch_;  // null when no switch blocks the microphone
    bool listened = false;
    bool device = false;
    bool muted = false;
    bool opened = false;
    bool sound = false;

    friend bool operator==(const MicCheck&, const MicCheck&) = default;
};

// The switch held in the top byte of the check's result word: 0 device, 1 user, 2 desktop apps,
// 3 this app; any other value (255 in practice) means none.
std::optional<MicSwitch> mic_switch_from_byte(std::uint8_t byte);

// The answer of a check that listened: the top byte of `word` is the switch, `listened` is true
// exactly when that byte is 255, `muted` is bit 0, `opened` bit 8, `sound` bit 16, and `device` is
// bit 0 of `flags`.
MicCheck mic_check_from(std::uint32_t word, std::uint8_t flags);

// The answer while a recording runs: the microphone is not opened, only the switch is reported.
MicCheck mic_check_while_recording(std::optional<MicSwitch> switch_);

struct PermissionNames {
    std::optional<std::string> settings;
    std::optional<std::string> privacy;
    std::optional<std::string> microphone;
    std::optional<std::string> screen_and_audio;
    std::optional<std::string> audio_only;
    std::optional<std::string> accessibility;
    std::optional<std::string> input_monitoring;
    std::optional<std::string> notifications;
};

// The record type of `permissions_read`'s answer; this program answers null and never fills it.
struct PermissionsState {
    std::string mic;
    bool accessibility = false;
    std::string input;
    PermissionNames names;
    bool other_copy = false;
    std::string copy;
    bool can_reset = false;
};

struct PickedFile {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
};

struct PickedAudio {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<std::string> mime;       // "audio/mp4" for a sound track taken out of a video
    std::optional<double> duration_sec;    // a value that is not finite is written as null too
};

inline const auto& record_info(const MicCheck*) {
    using namespace mivo::json;
    static const auto info = record<MicCheck>(
        "MicCheck", field("switch", &MicCheck::switch_), field("listened", &MicCheck::listened),
        field("device", &MicCheck::device), field("muted", &MicCheck::muted), field("opened", &MicCheck::opened),
        field("sound", &MicCheck::sound));
    return info;
}

inline const auto& record_info(const PermissionNames*) {
    using namespace mivo::json;
    static const auto info = record<PermissionNames>(
        "PermissionNames", field("settings", &PermissionNames::settings),
        field("privacy", &PermissionNames::privacy), field("microphone", &PermissionNames::microphone),
        field("screenAndAudio", &PermissionNames::screen_and_audio),
        field("audioOnly", &PermissionNames::audio_only), field("accessibility", &PermissionNames::accessibility),
        field("inputMonitoring", &PermissionNames::input_monitoring),
        field("notifications", &PermissionNames::notifications));
    return info;
}

inline const auto& record_info(const PermissionsState*) {
    using namespace mivo::json;
    static const auto info = record<PermissionsState>(
        "PermissionsState", field("mic", &PermissionsState::mic),
        field("accessibility", &PermissionsState::accessibility), field("input", &PermissionsState::input),
        field("names", &PermissionsState::names), field("otherCopy", &PermissionsState::other_copy),
        field("copy", &PermissionsState::copy), field("canReset", &PermissionsState::can_reset));
    return info;
}

inline const auto& record_info(const PickedFile*) {
    using namespace mivo::json;
    static const auto info = record<PickedFile>("PickedFile", field("path", &PickedFile::path),
                                                field("name", &PickedFile::name), field("bytes", &PickedFile::bytes));
    return info;
}

inline const auto& record_info(const PickedAudio*) {
    using namespace mivo::json;
    static const auto info = record<PickedAudio>(
        "PickedAudio", field("path", &PickedAudio::path), field("name", &PickedAudio::name),
        field("bytes", &PickedAudio::bytes), field("mime", &PickedAudio::mime),
        field("durationSec", &PickedAudio::duration_sec));
    return info;
}

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::MicSwitch> {
    using E = mivo::records::MicSwitch;
    static constexpr std::string_view name = "MicSwitch";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{
        {{E::Device, "device"}, {E::User, "user"}, {E::DesktopApps, "desktopApps"}, {E::ThisApp, "thisApp"}}};
};
