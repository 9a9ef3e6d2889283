// Small records sent to the pages: an entry of the sound-source list, upload progress, the pointer
// over the pill, the key hooks' counters and a refused dictation trigger.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

// One application in the answer of list_sources.
struct Source {
    std::string id;  // decimal process id
    std::string name;
    bool meeting_app = false;
    bool active = false;
    bool in_call = false;
    bool mic_open = false;
};
inline const auto& record_info(const Source*) {
    using namespace mivo::json;
    static const auto info = record<Source>("Source", field("id", &Source::id), field("name", &Source::name),
                                            field("meetingApp", &Source::meeting_app),
                                            field("active", &Source::active), field("inCall", &Source::in_call),
                                            field("micOpen", &Source::mic_open));
    return info;
}

// The known meeting applications by executable file name (lower case).
struct MeetingApp {
    std::string_view executable;
    std::string_view name;
    int group;  // 1: a session on the output is enough; 2: the same process must also play for micOpen
};
std::span<const MeetingApp> known_meeting_apps();
// The entry for an executable file name, compared in lower case; nullptr for other programs.
const MeetingApp* find_meeting_app(std::string_view executable);

std::string write_meeting_app(const Source& source);
std::string write_sources(const std::vector<Source>& sources);  // the answer of list_sources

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

struct PillPointer {
    double x = 0;
    double y = 0;
};
inline const auto& record_info(const PillPointer*) {
    using namespace mivo::json;
    static const auto info = record<PillPointer>("PillPointer", field("x", &PillPointer::x), field("y", &PillPointer::y));
    return info;
}
// The payload of "mivo://pill-pointer": null when the pointer has left the pill.
std::string serialize_point(const std::optional<PillPointer>& point);

struct KeysHeard {
    std::uint64_t ctrl = 0;
    std::uint64_t win = 0;
    std::uint64_t both = 0;
    std::uint64_t unheard = 0;
    std::uint64_t rehooked = 0;
};
inline const auto& record_info(const KeysHeard*) {
    using namespace mivo::json;
    static const auto info = record<KeysHeard>("KeysHeard", field("ctrl", &KeysHeard::ctrl),
                                               field("win", &KeysHeard::win), field("both", &KeysHeard::both),
                                               field("unheard", &KeysHeard::unheard),
                                               field("rehooked", &KeysHeard::rehooked));
    return info;
}
std::string serialize_key_hook_state(const KeysHeard& keys);

struct TriggerRefusal {
    std::string why;  // "alone" or "altgr"
    std::string keys;
};
inline const auto& record_info(const TriggerRefusal*) {
    using namespace mivo::json;
    static const auto info = record<TriggerRefusal>("TriggerRefusal", field("why", &TriggerRefusal::why),
                                                    field("keys", &TriggerRefusal::keys));
    return info;
}
std::string serialize_trigger_refusal(const TriggerRefusal& refusal);

// The answer of helper_subject, whichever window asks.
inline constexpr std::string_view kHelperSubjectAnswer = "null";

}  // namespace mivo::records
