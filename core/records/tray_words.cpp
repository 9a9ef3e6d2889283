/*
 * Supplies the tray's starting labels and reads its replacements and the meeting offers through
 * their record descriptions.
 */
#include "core/records/tray_words.hpp"

namespace mivo::records {

TrayWords english_tray_words() {
    // Six texts fill the members in declaration order; the two stopped-sound lines keep their
    // member defaults, so reordering the struct would swap labels silently.
    return TrayWords{"Open Mivo", "New recording", "Stop", "Check for Updates…", "Report a Problem…", "Quit"};
}

Result<TrayWords> read_tray_words(const json::Value& v) { return json::read_value<TrayWords>(v); }

Result<TrayWords> read_command_arg_tray_words(const json::CallArgs& args) {
    return json::read_command_arg<TrayWords>("tray_words", "words", args);
}

Result<Scheduled> read_scheduled(const json::Value& v) { return json::read_value<Scheduled>(v); }

Result<std::vector<Scheduled>> read_command_arg_offers(const json::CallArgs& args) {
    return json::read_command_arg<std::vector<Scheduled>>("schedule_meeting_offers", "offers", args);
}

}  // namespace mivo::records
