// Private to the journal folds (journal_folds.cpp and its parts), not for other code: the values
// of members as they stand in the journal's bytes, and how an answer writes them again exactly as
// the one writer would.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/delivery/journal_folds.hpp"

namespace mivo::dictation::journal_parts {

// Whether member `key`'s name stands right before the value that begins at `pos` in `line`.
bool names_member_here(std::string_view line, std::size_t pos, std::string_view key);

// A string token as it stands in the journal, and whether it holds an escape.
struct Token {
    std::string_view raw;  // quotes included; empty for none
    bool escaped = false;
};

// A raw value that is one whole string token (closed, no control character), or none.
Token string_token(std::string_view raw);

// The text value of member `key` whose value begins at `at`: taken there when the member's name
// stands right before it, else found again in its line; none when it is not a whole text token.
Token text_at(LineSource& lines, JournalOffset at, std::string_view key);

// Appends a string token as the one writer writes its text: as it stands when it holds no escape
// (its bytes are then exactly the writer's), else read and written again; null when it is none.
void append_token(std::string& out, const Token& token);

// The characters of a string token (a view of it when it holds no escape, else read into `scratch`).
std::string_view token_text(const Token& token, std::string& scratch);

// The text trimmed of Unicode white space; ends that are ASCII and no blank are settled at once.
std::string_view trimmed(std::string_view text);

// Appends a text as the one writer writes it; a text of plain ASCII without quote, reverse solidus
// or control character is written as it stands.
void append_text(std::string& out, std::string_view text);

// A member holding an unsigned 64-bit integer, as the readers take one; none otherwise.
std::optional<std::uint64_t> unsigned_token(std::string_view token);

void append_u64(std::string& out, std::uint64_t v);

// Valid UTF-8, eight ASCII bytes at a time.
bool valid_text(std::string_view s);

}  // namespace mivo::dictation::journal_parts
