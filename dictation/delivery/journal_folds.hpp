// The two folds of the journal (history listing and sending), kept as a compact index per data
// folder and advanced by the lines appended since the last call.
//
// The index holds no text of the dictations: per dictation it notes where in the journal the value
// of each member of its answers begins (a byte offset), and the answers are written straight from
// those bytes of the file, read through a window that moves with the answer. What stays in memory
// between calls is about 140 bytes per dictation and its id; an answer costs little more than its
// own text. A value is taken only where its member's name stands right before it; should a line
// have been rewritten in place since (a heard text blanked), the member is found again in its line.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.hpp"
#include "dictation/delivery/journal_line.hpp"

namespace mivo::dictation {

// Text equality after trimming Unicode white space at both ends, and the trimmed text's emptiness.
std::string_view trim_unicode_space(std::string_view text);

using JournalOffset = std::uint64_t;
inline constexpr JournalOffset kNowhere = UINT64_MAX;

// The journal's bytes as the answers read them. Views stay valid until the next call.
class LineSource {
public:
    struct LineAt {
        std::string_view line;  // without its line end; empty when it cannot be read
        std::size_t pos = 0;    // where the byte asked for is in it
    };
    virtual ~LineSource() = default;
    // The line that holds the byte at `at`.
    virtual LineAt line_at(JournalOffset at) = 0;
    // Some bytes around `at`, at hand (not always up to the ends of its line); `pos` is where `at` is.
    virtual LineAt near(JournalOffset at) = 0;
};

// Lines of a text in memory.
class TextLines final : public LineSource {
public:
    explicit TextLines(std::string_view text) : text_(text) {}
    LineAt line_at(JournalOffset at) override;
    LineAt near(JournalOffset at) override;

private:
    std::string_view text_;
};

class JournalIndex {
public:
    // Folds one more line (valid UTF-8); `start` is the offset of its first byte.
    void add_line(std::string_view line, JournalOffset start);
    // The same for a line already read.
    void add_line(const JournalLineFacts& facts, JournalOffset start);
    // About `bytes` of journal are to be folded into an empty index: room for as many dictations as
    // they can hold in the writers' form, taken once in large pages rather than grown step by step.
    void expect_bytes(std::uint64_t bytes);
    // The journal's bytes up to `end` are folded.
    void folded_to(std::uint64_t end) { bytes_ = std::max(bytes_, end); }

    // The history, newest first, as the JSON array the pages get; deletes the kept audio of
    // forgotten dictations. `data` is the data folder.
    // The listing, newest first: all of it (a JSON array), or its `newest` first entries and how many
    // there are in all ({"total": n, "newest": [...]}).
    void write_listing(const std::filesystem::path& data, LineSource& lines, std::string& out,
                       std::optional<std::size_t> newest = std::nullopt);
    // Whether the dictation is listed with its kept audio there (the same rules as the listing).
    bool listed_with_audio(const std::filesystem::path& data, std::string_view id);
    // The answer of `dictation_unsent` at `now_ms`.
    void write_unsent(std::uint64_t now_ms, LineSource& lines, std::string& out) const;

    std::size_t dictations() const { return records_.size(); }
    // Bytes of the journal folded.
    std::uint64_t bytes() const { return bytes_; }
    // Bytes the index holds (for the benchmark's figures).
    std::size_t held_bytes() const;

private:
    // A time text: none, the empty text, one of the form `format_utc_ms` gives (kept as its
    // milliseconds) or any other (kept in the text store).
    enum class AtKind : std::uint8_t { none, empty, canonical, text };
    struct Record {
        std::uint32_t id_off = 0, id_len = 0;
        std::uint64_t at = 0, said_at = 0;  // milliseconds, or text store offset << 32 | length
        // Listing: where the values begin ("said" or "heard" for the other wording).
        JournalOffset text = kNowhere, other = kNowhere, language = kNowhere, app = kNowhere;
        // Why it gave no text: the reason of its last measured line, when that gave one.
        JournalOffset reason = kNowhere;
        // Sending: "user", "said" or "heard", "text", "language", "audio"; any byte of the measured line.
        JournalOffset s_user = kNowhere, s_heard = kNowhere, s_pasted = kNowhere, s_language = kNowhere,
                      s_audio = kNowhere, s_measured = kNowhere;
        std::uint64_t ms = 0, s_ms = 0;
        AtKind at_kind = AtKind::none, said_at_kind = AtKind::none;
        bool id_ok : 1 = false;  // the id may name a file
        bool listed : 1 = false, l_deleted : 1 = false, audio_named : 1 = false, audio_checked : 1 = false,
             audio_file : 1 = false, other_said : 1 = false, has_ms : 1 = false, gone_checked : 1 = false;
        bool in_order : 1 = false, reorder : 1 = false, tally : 1 = false, s_heard_said : 1 = false,
             has_s_ms : 1 = false, done : 1 = false, deleted : 1 = false, unsent : 1 = false;
    };

    std::uint32_t find_or_add(std::string_view id);
    std::string_view id_of(const Record& r) const { return std::string_view(texts_).substr(r.id_off, r.id_len); }
    std::optional<std::uint64_t> canonical_time(std::string_view at);
    std::uint64_t time_key(std::string_view at, AtKind& kind);
    std::string_view time_text(AtKind kind, std::uint64_t v, char (&buf)[24]) const;
    bool time_less(AtKind ka, std::uint64_t a, AtKind kb, std::uint64_t b) const;
    bool listed_before(const Record& a, const Record& b) const;
    void apply_listing(const JournalLineFacts& f, JournalOffset start, std::uint32_t r);
    void apply_sending(const JournalLineFacts& f, JournalOffset start, std::uint32_t r);
    void sort_listing();
    void check_audio_files(const std::filesystem::path& data);
    void clear_forgotten_audio(const std::filesystem::path& data);

    std::uint64_t bytes_ = 0;
    std::string texts_;                    // ids, and time texts of another form
    std::vector<Record> records_;
    std::vector<std::uint32_t> slots_;     // open addressing: record index + 1, 0 for empty
    std::vector<std::uint32_t> tallies_;   // sending order: by the first line of each
    std::vector<std::uint32_t> deleted_;   // listing: forgotten, in file order
    std::vector<std::uint32_t> order_;     // listing order, of the records with in_order
    std::vector<std::uint32_t> pending_;   // listed since the order was last made
    bool order_dirty_ = false;
    char date_[10]{};  // the date of the last time text read, and its first millisecond
    std::uint64_t date_ms_ = 0;
    struct DirStamp {
        std::uint64_t dev = 0, ino = 0;
        std::int64_t sec = 0, nsec = 0;
        bool valid = false;
    } dir_;
};

// Folds a whole text of lines (the last one may lack its line end) into `index`.
void fold_journal_text(std::string_view text, JournalIndex& index);

// The index of one data folder's journal, brought up to date: `lock_journal` holds the journal
// lock while the file is read (sending does, listing does not). The callback reads the lines from
// the same file that was indexed, even when forgetting replaces the journal meanwhile.
Status with_current_index(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(JournalIndex&, LineSource&)>& use);

// How many bytes of the journal of `data` the kept index has folded; none when it keeps no index
// of that folder (waits for a reading under way; for tests and the benchmark's figures).
std::optional<std::uint64_t> kept_journal_bytes(const std::filesystem::path& data);

// The journal was replaced (forgetting): the kept index starts again.
void journal_replaced();
// Bytes of the journal at `offset` were overwritten with `bytes` of the same length (the journal
// lock held), the lines staying where they were and only the values of "heard" members changing:
// the kept index goes on.
void journal_changed_in_place(const std::filesystem::path& data, std::uint64_t offset, std::string_view bytes);

}  // namespace mivo::dictation
