// The two folds of the journal (history listing and sending), kept as a compact index per data
// folder and advanced by the lines appended since the last call.
//
// The index holds no text of the dictations: per dictation it notes which journal line gave each
// member of its answers (a line number; the line offsets are kept beside it), and the answers are
// written straight from those lines of the file, read through a window that moves with the answer.
// So what stays in memory between calls is a few tens of bytes per dictation, and an answer costs
// little more than its own text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

// Text equality after trimming Unicode white space at both ends, and the trimmed text's emptiness.
std::string_view trim_unicode_space(std::string_view text);

using LineNo = std::uint32_t;
inline constexpr LineNo kNoLine = UINT32_MAX;

// The lines of the journal as they are read: whole lines of a text in memory, or of a file read
// through a window. A view stays valid until the next call.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The line's bytes without its line end; empty when it cannot be read.
    virtual std::string_view line(std::uint64_t start, std::uint64_t end) = 0;
};

// A time text of the journal as the answers need it: none, the empty text, or a text that is the
// form of `format_utc_ms` (kept as its milliseconds) or any other (kept as text).
struct AtKey {
    enum class Kind : std::uint8_t { none, empty, canonical, text };
    Kind kind = Kind::none;
    std::uint64_t ms = 0;        // canonical
    std::uint32_t off = 0, len = 0;  // text, in the index's text store
};

class JournalIndex {
public:
    // Folds one more line; `start` and `end` are its offsets, the line end excluded.
    void add_line(std::string_view line, std::uint64_t start, std::uint64_t end);

    // The history, newest first, as the JSON array the pages get; deletes the kept audio of
    // forgotten dictations. `data` is the data folder.
    void write_listing(const std::filesystem::path& data, LineSource& lines, std::string& out);
    // Whether the dictation is listed with its kept audio there (the same rules as the listing).
    bool listed_with_audio(const std::filesystem::path& data, std::string_view id);
    // The answer of `dictation_unsent` at `now_ms`.
    void write_unsent(std::uint64_t now_ms, LineSource& lines, std::string& out) const;

    std::size_t dictations() const { return records_.size(); }
    // Bytes of the journal folded.
    std::uint64_t bytes() const { return ends_.empty() ? 0 : ends_.back(); }
    // Bytes the index holds (for the benchmark's figures).
    std::size_t held_bytes() const;

private:
    struct Record {
        std::uint32_t id_off = 0, id_len = 0;
        AtKey at;        // listing: the first counted line's non-empty "at"
        AtKey said_at;   // sending
        LineNo text = kNoLine, said = kNoLine, heard = kNoLine, language = kNoLine, app = kNoLine, audio = kNoLine;
        LineNo s_user = kNoLine, s_heard = kNoLine, s_pasted = kNoLine, s_language = kNoLine, s_audio = kNoLine,
               s_measured = kNoLine;
        bool listed = false, l_deleted = false, audio_named = false, audio_checked = false, audio_file = false;
        bool tally = false, s_heard_said = false, done = false, deleted = false, unsent = false, gone_checked = false;
    };

    std::uint32_t find_or_add(std::string_view id);
    std::string_view id_of(const Record& r) const { return std::string_view(texts_).substr(r.id_off, r.id_len); }
    AtKey at_key(std::string_view at);
    std::string at_text(const AtKey& k) const;
    void apply_listing(const json::Value& line, LineNo n);
    void apply_sending(const json::Value* line, LineNo n);
    void sort_listing();
    void check_audio_files(const std::filesystem::path& data);
    void clear_forgotten_audio(const std::filesystem::path& data);
    std::string_view line_of(LineSource& lines, LineNo n) const;
    // The member `key` of line `n` (a text, or an unsigned integer when `number`), or null.
    void append_ref(std::string& out, LineSource& lines, LineNo n, std::string_view key, bool number = false) const;

    std::vector<std::uint64_t> starts_, ends_;  // of every line, in file order
    std::string texts_;                         // ids, and time texts of another form
    std::vector<Record> records_;
    std::vector<std::uint32_t> slots_;          // open addressing: record index + 1, 0 for empty
    std::vector<std::uint32_t> tallies_;        // sending order: by the first line of each
    std::vector<std::uint32_t> deleted_;        // listing: forgotten, in file order
    std::vector<std::uint32_t> order_;          // listing order, when not dirty
    bool order_dirty_ = true;
    struct DirStamp {
        std::uint64_t dev = 0, ino = 0;
        std::int64_t sec = 0, nsec = 0;
        bool valid = false;
    } dir_;
};

// Folds a whole text of lines (the last one may lack its line end) into `index`.
void fold_journal_text(std::string_view text, JournalIndex& index);

// Lines of a text in memory.
class TextLines final : public LineSource {
public:
    explicit TextLines(std::string_view text) : text_(text) {}
    std::string_view line(std::uint64_t start, std::uint64_t end) override;

private:
    std::string_view text_;
};

// The index of one data folder's journal, brought up to date: `lock_journal` holds the journal
// lock while the file is read (sending does, listing does not). The callback reads the lines from
// the same file that was indexed, even when forgetting replaces the journal meanwhile.
Status with_current_index(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(JournalIndex&, LineSource&)>& use);

// The journal was replaced (forgetting): the kept index starts again.
void journal_replaced();
// Bytes of the journal at `offset` were overwritten with `bytes` of the same length (the journal
// lock held), the lines staying where they were: the kept index goes on.
void journal_changed_in_place(const std::filesystem::path& data, std::uint64_t offset, std::string_view bytes);

// Where the top-level members `key` of a line that holds one JSON object have a text value:
// (offset, length) of each value, quotes included.
std::vector<std::pair<std::size_t, std::size_t>> string_member_spans(std::string_view line, std::string_view key);

}  // namespace mivo::dictation
