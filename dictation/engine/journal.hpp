// The dictation journal "dictations.jsonl": one JSON line per thing the history needs to know about a
// dictation. Lines are only appended here; each append holds the process-wide journal lock from the
// forgotten-id check until the file is closed, and is on the disk when it returns.
//
// An append that fails (a full disk, a failed flush) cuts the file back to its length before the
// append, so it leaves no partial line behind. An append whose file does not end in a line feed (a
// line cut short by a crash) first ends that line, so the new record is never glued to a broken one.
// The first append that creates the file also flushes the data folder, so the file's name survives a
// crash too.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/records/dictation_journal.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

Status append_dictation_record_kept(const std::filesystem::path& data, const records::KeptRecord& record);
Status append_dictation_record_heard(const std::filesystem::path& data, const records::HeardRecord& record);
Status append_dictation_record_said(const std::filesystem::path& data, const records::SaidRecord& record);
Status append_dictation_record_outcome(const std::filesystem::path& data, const records::OutcomeRecord& record);
Status append_dictation_record_mark(const std::filesystem::path& data, const records::MarkRecord& record);
Status append_dictation_record_owner(const std::filesystem::path& data, const records::OwnerRecord& record);
Status append_dictation_record_measured(const std::filesystem::path& data, const records::MeasuredRecord& record);

// The lock that every reader and writer of the journal file holds while it uses the file.
std::mutex& dictation_journal_lock();

// Ids forgotten in this run: their records are no longer written (except the kinds that survive
// forgetting), and their kept audio is deleted when a record for them arrives. Forgetting adds an id
// while it holds the journal lock.
void add_forgotten_dictation_id(std::string id);
bool dictation_id_forgotten(std::string_view id);

// Ids of dictations delivered into a field that hides its text, in this run: the kept audio of
// such a dictation is deleted now and, should its writer finish it later, as soon as its line comes
// (the line is then not written, so that no line names audio that is gone).
void hide_dictation_audio(const std::filesystem::path& data, std::string id);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_": only such an id is ever made into a file name.
bool is_dictation_history_id(std::string_view id);

// Whether a journal line's record, as a JSON object, has a "kind" of "owner", "unsent" or "deleted".
bool kind_survives_forgetting(std::string_view line);

// "history sync: " and the system's text of the error.
std::string history_sync_error_text(int error_number);

// The system's message for an error number, " (os error ", the number and ")".
std::string os_error_text(int error_number);

}  // namespace mivo::dictation
