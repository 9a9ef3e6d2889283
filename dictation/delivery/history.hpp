// The dictation history as the pages see it, folded from the journal "dictations.jsonl" and the kept
// audio beside it: listing (newest first), one dictation's kept audio, forgetting; and the reading
// side of sending: which dictations are ready to go to the service, which forgotten ones must be
// deleted there, and when the next one becomes ready.
//
// The journal only grows between forgettings, so both folds are kept per data folder as a compact
// index and advanced by the lines appended since the last call; a journal that was replaced
// (forgetting, or another file put in its place) or whose known part changed is folded again from
// its start. The answers are written as JSON straight from the journal's lines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/dictation_answers.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

// Every dictation of the journal that was not forgotten, newest first (equal times: greater id
// first; no time: last). Also deletes the kept audio that is left over for forgotten dictations.
// Takes no journal lock.
Result<std::vector<records::HistoryEntry>> read_dictations(const std::filesystem::path& data);
// The same list as the JSON array that `dictation_history` answers; with `newest`, only that many
// of its first (newest) entries and the count of all, {"total": n, "newest": [...]}, for a page that
// shows a window of them before it has the whole list.
Result<std::string> dictation_history_json(const std::filesystem::path& data,
                                           std::optional<std::size_t> newest = std::nullopt);

// The bytes of one dictation's kept audio.
Result<std::string> read_kept_audio(const std::filesystem::path& data, std::string_view id);

// Removes one dictation from the journal (its owner, "unsent" and "deleted" lines stay), leaves a
// deleted line, then deletes its kept audio; `at` is the time of forgetting as a journal time text.
Result<records::Forgotten> forget_dictation(const std::filesystem::path& data, std::string_view id,
                                            std::string_view at);

// Blanks the heard text of one dictation in the journal (the engine writes it before the delivery
// knows that the text went into a field that hides it). Each such line is overwritten in place with
// a line of the same length whose heard text is empty (blanks fill the rest), so nothing else of
// the journal is read again or rewritten; the engine's line is found from the end of the file. The
// caller's next append flushes the change to the disk with its own line.
Status hide_heard_text(const std::filesystem::path& data, std::string_view id);

// ---- sending ----
inline constexpr std::uint64_t kSendDelayMs = 600'000;

// The whole journal, read under the journal lock; a missing journal is the empty text.
Result<std::string> load_dictation_journal(const std::filesystem::path& data);

// The answer of `dictation_unsent` (its JSON text) folded from a whole journal text at `now_ms`.
std::string fold_unsent_dictations(std::string_view journal, std::uint64_t now_ms);

// The same answer for the journal in `data`, advancing the kept index by the new lines only.
Result<std::string> unsent_dictations_json(const std::filesystem::path& data, std::uint64_t now_ms);
Result<records::UnsentAnswer> unsent_dictations(const std::filesystem::path& data, std::uint64_t now_ms);

// Unix milliseconds of a 24-byte journal time text, or none when it cannot be read.
std::optional<std::uint64_t> read_journal_time(std::string_view at);

// The kept audio named by `audio` (a path relative to the data folder) as Base64, or none when the
// file does not exist. Only the kept-audio files "dictations/<id>.ogg" are served.
Result<std::optional<std::string>> read_history_sound(const std::filesystem::path& data, std::string_view audio);

}  // namespace mivo::dictation
