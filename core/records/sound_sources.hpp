// The sound-source list (list_sources): the applications that play sound, and the meeting
// applications known by their executable.
#pragma once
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

}  // namespace mivo::records
