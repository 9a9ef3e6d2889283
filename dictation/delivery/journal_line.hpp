// What the folds of the journal need of one line: for each member they look at, its kind of value,
// where the value begins in the line and, for a text, its characters.
//
// A line in the form that the journal's writers give (one object without blanks, keys without
// escapes, values that are texts, null, true, false or whole numbers, no key twice) is read by a
// scanner of its own, which costs little more than looking at its bytes once. Any other line is read
// as before: by the strict reader, and when that refuses it, by the lenient one (for which the last
// of a key given twice counts). Both ways give the same facts for the lines the scanner reads.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace mivo::dictation {

// The members of a journal line that the folds look at.
enum class JournalKey : std::uint8_t {
    id, at, kind, user, heard, said, text, language, audio, ms, app, outcome, wait_ms, cleanup, tripped, reason, count
};

// Only `type` is looked at before it says which of the rest holds something.
struct JournalMember {
    enum class Type : std::uint8_t { absent, null, text, whole, other };
    Type type = Type::absent;
    // Where the value begins in the line: a text's opening quote, a number's first digit.
    std::uint32_t pos = 0;
    // A text's characters. Valid while the line and the facts live; for a text with escapes read by
    // the scanner it is left empty (the folds never look at the characters of such members).
    std::string_view text;
    std::uint64_t whole = 0;  // a whole number (one that fits in 64 bits)

    bool is_text() const { return type == Type::text; }
};

struct JournalLineFacts {
    // strict: one object that the strict reader takes; lenient: an object only the lenient reader
    // takes (a key given twice); none: no object at all.
    enum class Read : std::uint8_t { none, lenient, strict };
    Read read = Read::none;
    std::array<JournalMember, static_cast<std::size_t>(JournalKey::count)> members{};

    const JournalMember& operator[](JournalKey k) const { return members[static_cast<std::size_t>(k)]; }
    JournalMember& operator[](JournalKey k) { return members[static_cast<std::size_t>(k)]; }

    // The tree of a line that the scanner left to the readers; the texts above point into it.
    json::Value tree;
};

// Reads one line (without its line end, valid UTF-8) into `facts`.
void read_journal_line(std::string_view line, JournalLineFacts& facts);
// The same through the readers only, never the scanner (for comparison in tests).
void read_journal_line_by_readers(std::string_view line, JournalLineFacts& facts);

// The name of a key as the journal writes it.
std::string_view journal_key_name(JournalKey key);

// The raw value of the top-level member `key` of a line that holds one JSON object (the last one
// when the key is given twice, as the lenient reader takes it); empty when there is none.
std::string_view member_token(std::string_view line, std::string_view key);

// Where the top-level members `key` of a line that holds one JSON object have a text value:
// (offset, length) of each value, quotes included.
std::vector<std::pair<std::size_t, std::size_t>> string_member_spans(std::string_view line, std::string_view key);

// The end of the string token that begins at `i` (its opening quote): one past its closing quote,
// or the end of `s` when it is not closed.
std::size_t string_token_end(std::string_view s, std::size_t i);
// The same, but npos when the token is not closed or holds a control character; `escaped` is set
// when it holds an escape.
std::size_t closed_string_end(std::string_view s, std::size_t i, bool* escaped = nullptr);

}  // namespace mivo::dictation
