// UTF-8 helpers shared by the HTTP client and the texts built from its answers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mivo::http {

// Reads bytes as UTF-8; every ill-formed sequence (its longest valid-looking start)
// becomes one U+FFFD. Well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The longest beginning of `text` that is at most `max_bytes` long and does not end
// inside a multi-byte character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` whole when it has at most `max_bytes` bytes; otherwise utf8_prefix of it
// followed by "…" (three bytes).
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace mivo::http
