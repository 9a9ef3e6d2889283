/*
 * Turns a picked path from UTF-16 into UTF-8 and tells small files by their size.
 */
#include "app/picked_files.hpp"

#include "core/json/utf8.hpp"

namespace mivo::app {
using json::append_utf8;

std::optional<std::string> picked_path_text(const std::optional<std::u16string>& path) {
    if (!path) return std::nullopt;
    std::string out;
    const std::u16string& s = *path;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // A surrogate pair is joined here: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, and the second unit is skipped.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

bool is_small_file(const Result<std::uint64_t>& size) { return size && *size < kSmallFileBytes; }

}  // namespace mivo::app
