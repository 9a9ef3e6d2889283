// What the service (or a page it sent the browser to) says, made fit to be kept, logged and sent in
// a problem report: a failure text carries the service's words, never its markup, its terminal
// escapes or its control characters, and never more than a few hundred bytes of them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mivo::http {

// Reads `text` as UTF-8 (ill-formed bytes become U+FFFD); every control character (C0, DEL, C1,
// the line and paragraph separators, the invisible and bidirectional format controls) and every
// terminal escape sequence becomes a blank; then every markup tag ("<" and a letter, "/", "!" or "?",
// up to its ">" or the end) becomes a blank, and so does what a <script> or <style> element holds
// (up to its end tag, or the end); runs of blanks fold into one and the ends are trimmed.
// A result longer than `max_bytes` is cut as cut_with_ellipsis cuts it.
std::string service_words(std::string_view text, std::size_t max_bytes);

}  // namespace mivo::http
