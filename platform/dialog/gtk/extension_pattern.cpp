/*
 * Walks the extension one UTF-8 character at a time, turning letters with two cases into bracket
 * sets and escaping pattern characters.
 */
#include "platform/dialog/gtk/extension_pattern.hpp"

#include <glib.h>

namespace mivo::dialog {
namespace {

void append(std::string& out, gunichar c) {
    // g_unichar_to_utf8 writes at most six bytes and no terminator, so the length it returns
    // bounds the append.
    char bytes[6];
    out.append(bytes, std::size_t(g_unichar_to_utf8(c, bytes)));
}

}  // namespace

std::string extension_glob(std::string_view extension) {
    std::string glob = "*.";
    const char* at = extension.data();
    const char* end = at + extension.size();
    while (at < end) {
        const char* next = g_utf8_find_next_char(at, end);
        // GLib returns null once the last character reaches `end`.
        if (!next) next = end;
        const gunichar c = g_utf8_get_char_validated(at, next - at);
        if (c == gunichar(-1) || c == gunichar(-2)) {
            glob.append(at, std::size_t(next - at));  // not UTF-8: the bytes as they are
        } else if (const gunichar lower = g_unichar_tolower(c), upper = g_unichar_toupper(c); lower != upper) {
            // "mp4" gives "*.[mM][pP]4": the digit has no case, so it takes the branch below.
            glob += '[';
            append(glob, lower);
            append(glob, upper);
            glob += ']';
        } else {
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') glob += '\\';
            append(glob, c);
        }
        at = next;
    }
    return glob;
}

}  // namespace mivo::dialog
