// The writers and readers that the dictation, delivery, window and service code call by name. Each
// is the record's own form (key order, left-out keys) and nothing more.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/records/dictation_events.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/records/permission_answers.hpp"
#include "core/records/pill_press.hpp"
#include "core/records/stretches.hpp"
#include "core/records/window_answers.hpp"

namespace mivo::records {

// Event payloads of the dictation engine.
inline std::string write_dictate_state(const DictateState& v) { return json::write(v); }
inline std::string write_dictate_pressed(const DictatePressed& v) { return json::write(v); }
inline std::string write_dictate_dropped(const DictateDropped& v) { return json::write(v); }
inline std::string write_dictate_failed(const DictateFailed& v) { return json::write(v); }
inline std::string write_dictate_final(const DictateFinal& v) { return json::write(v); }
inline std::string write_dictate_kept(const DictateKept& v) { return json::write(v); }
inline std::string write_double_tap(const DoubleTap& v) { return json::write(v); }
inline std::string write_wake_status(const WakeStatus& v) { return json::write(v); }
inline std::string write_dictation_after(const DictationAfter& v) { return json::write(v); }
inline std::string write_dictation_learned(const Learned& v) { return json::write(v); }

// Journal lines, appended to a growing buffer with no line end.
inline void write_dictation_record_owner(std::string& out, const OwnerRecord& v) { json::append(out, v); }
inline void write_dictation_record_measured(std::string& out, const MeasuredRecord& v) { json::append(out, v); }
inline void write_history_entry(std::string& out, const HistoryEntry& v) { json::append(out, v); }

// Window answers.
inline std::string write_card_subject_answer(const std::optional<CardSubject>& v) { return write_card_subject(v); }
inline std::string write_card_event(const CardChoice& v) { return write_card_choice(v); }
inline std::string write_mic_check_answer(const std::optional<MicCheck>& v) {
    return v ? json::write(*v) : std::string("null");
}

// Readers of texts that arrive from the pages or the service.
inline Result<Pressed> parse_json_pill_copy(std::string_view payload) { return read_pressed(payload); }
inline Result<Held> parse_json_held_reply(std::string_view body) { return read_held(body); }

// Reads one JSON string at the reader's place (after blanks); the end of the input and any other kind
// of value fail as the reader says.
inline bool json_read_text(json::TextReader& r, std::string& out) { return json::Codec<std::string>::from_text(r, out); }

// Puts a member into a JSON object whose members stay in ascending byte order of their keys.
inline void insert_json_object_member(json::Value& object, std::string key, json::Value value) {
    object[std::move(key)] = std::move(value);
}

}  // namespace mivo::records
