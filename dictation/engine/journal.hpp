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
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/records/dictation_journal.hpp"
#include "core/runtime/result.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mivo::dictation {

Status append_dictation_record_kept(const std::filesystem::path& data, const records::KeptRecord& record);
Status append_dictation_record_heard(const std::filesystem::path& data, const records::HeardRecord& record);
Status append_dictation_record_said(const std::filesystem::path& data, const records::SaidRecord& record);
Status append_dictation_record_outcome(const std::filesystem::path& data, const records::OutcomeRecord& record);
Status append_dictation_record_mark(const std::filesystem::path& data, const records::MarkRecord& record);
Status append_dictation_record_owner(const std::filesystem::path& data, const records::OwnerRecord& record);
Status append_dictation_record_measured(const std::filesystem::path& data, const records::MeasuredRecord& record);

// A journal line that is in the file but not yet known to be on the disk. The final text of a
// dictation goes out between the two steps, so that nobody waits on the disk for it, while a line
// that cannot be written still reaches the final's history error. Making it durable happens
// without the journal lock (other lines go on being appended meanwhile); a failure then is only
// reported, since the line was already announced and cutting it back could take later lines too.
class UnsyncedJournalLine {
public:
    UnsyncedJournalLine() = default;
    UnsyncedJournalLine(UniqueFd file, std::filesystem::path folder, bool created);
    // Flushes the file (and the folder, for a file this line created) with `sync` (0 or an errno;
    // the system's fsync when empty); the "history sync: …" text when it fails. A second call, or a
    // line that was never written (a forgotten dictation), does nothing.
    Status make_durable(const std::function<int(int)>& sync = {});

private:
    UniqueFd file_;
    std::filesystem::path folder_;
    bool created_ = false;
};

// The heard line, written but not yet flushed: make_durable finishes it.
Result<UnsyncedJournalLine> write_dictation_record_heard(const std::filesystem::path& data,
                                                         const records::HeardRecord& record);

// fsync, repeated when interrupted: 0 or the errno.
int sync_file_to_disk(int fd);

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

// A dictation that could not be kept whole (a line or its kept audio could not be written: a full
// disk) is given up, so that the history never holds half of it: each of its lines among the
// journal's last few MiB is overwritten in place with blanks (no new room on the disk is needed, and
// every reader skips a blank line), no later line for it is written in this run, and its kept audio
// is deleted. Answers true the first time an id is given up, so that the caller tells the pages
// once; a failure to overwrite is the "history rewrite: …" text (the id is given up all the same).
Result<bool> give_up_dictation(const std::filesystem::path& data, std::string_view id);
bool dictation_given_up(std::string_view id);
// Whether the file system that holds the data folder has (almost) no room left for the program: a
// write that failed there failed for want of room.
bool data_folder_full(const std::filesystem::path& data);
// How often the journal's lines were overwritten in place by giving a dictation up: an index kept
// of the journal is made again when this changed.
std::uint64_t journal_rewrites();

// 1 to 64 bytes of ASCII letters, digits, "-" and "_": only such an id is ever made into a file name.
bool is_dictation_history_id(std::string_view id);

// Whether a journal line's record, as a JSON object, has a "kind" of "owner", "unsent" or "deleted".
bool kind_survives_forgetting(std::string_view line);

// "history sync: " and the system's text of the error.
std::string history_sync_error_text(int error_number);

// The system's message for an error number, " (os error ", the number and ")".
std::string os_error_text(int error_number);

}  // namespace mivo::dictation
