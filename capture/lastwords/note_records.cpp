/*
 * Converts notes and heard entries to and from JSON text, driven by the field tables in
 * record_info.
 */
#include "capture/lastwords/note_records.hpp"

namespace mivo::lastwords {

std::string write_note_text(const Note& note) { return json::write(note); }

std::string write_heard(const Heard& entry) { return json::write(entry); }

Result<Note> parse_json_text_note(std::string_view bytes) { return json::read_text<Note>(bytes); }

}  // namespace mivo::lastwords
