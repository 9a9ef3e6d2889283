// Arguments of two tray commands, read from the call and never written: `TrayWords` (the argument
// "words" of `tray_words`: the labels of the tray menu's items in the user's language) and the list
// of `Scheduled` meeting offers (the argument "offers" of `schedule_meeting_offers`).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

inline constexpr std::string_view kMicStoppedWords = "The microphone stopped delivering sound";
inline constexpr std::string_view kSoundStoppedWords = "The computer's sound stopped being recorded";

struct TrayWords {
    std::string open;
    std::string record;
    std::string stop;
    std::string updates;
    std::string report;
    std::string quit;
    // The lines at the menu's top while a half of the open recording stopped delivering; English
    // when the page gives none.
    std::string mic_stopped = std::string(kMicStoppedWords);
    std::string sound_stopped = std::string(kSoundStoppedWords);

    friend bool operator==(const TrayWords&, const TrayWords&) = default;
};

// The tray's own English labels at start.
TrayWords english_tray_words();

struct Scheduled {
    std::string event_id;
    std::string title;
    std::string subtitle;  // the empty text when the key is missing
    std::string body;
    double after = 0;
};

inline const auto& record_info(const TrayWords*) {
    using namespace mivo::json;
    static const auto info = record<TrayWords>(
        "TrayWords", field("open", &TrayWords::open), field("record", &TrayWords::record),
        field("stop", &TrayWords::stop), field("updates", &TrayWords::updates), field("report", &TrayWords::report),
        field("quit", &TrayWords::quit),
        field("micStopped", &TrayWords::mic_stopped).or_default(std::string(kMicStoppedWords)),
        field("soundStopped", &TrayWords::sound_stopped).or_default(std::string(kSoundStoppedWords)));
    return info;
}

// In the array form `subtitle` takes its default only when the array ends right after `title`, and
// then `body` is missing, so every array shorter than five fails.
inline const auto& record_info(const Scheduled*) {
    using namespace mivo::json;
    static const auto info = record<Scheduled>(
        "Scheduled", field("eventId", &Scheduled::event_id), field("title", &Scheduled::title),
        field("subtitle", &Scheduled::subtitle).or_default(std::string()), field("body", &Scheduled::body),
        field("after", &Scheduled::after));
    return info;
}

Result<TrayWords> read_tray_words(const json::Value& v);
// The argument "words" of `tray_words`.
Result<TrayWords> read_command_arg_tray_words(const json::CallArgs& args);

Result<Scheduled> read_scheduled(const json::Value& v);
// The argument "offers" of `schedule_meeting_offers`: a list read element by element; the first
// element that cannot be read ends the reading with its failure.
Result<std::vector<Scheduled>> read_command_arg_offers(const json::CallArgs& args);

}  // namespace mivo::records
