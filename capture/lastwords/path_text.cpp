/*
 * Works on a path's raw bytes, so a file name that is not valid UTF-8 can still be split; only
 * lossy_utf8() replaces bytes. Stem and extension share one name lookup and cut at the same last
 * dot.
 */
#include "capture/lastwords/path_text.hpp"

#include "core/json/utf8.hpp"

namespace mivo::lastwords {

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        std::size_t n = json::utf8_sequence(p, end);
        // Skipping a single byte lets a valid character right after a bad byte survive.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return out;
}

namespace {
std::optional<std::string> file_name_bytes(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // A trailing slash leaves no name, so "a/b/" gives nothing.
    if (s.empty() || s.back() == '/') return std::nullopt;
    const auto slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name == ".") return std::nullopt;
    return name;
}
}  // namespace

std::optional<std::string> file_stem_bytes(const std::filesystem::path& p) {
    auto name = file_name_bytes(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0 || *name == "..") return name;
    return name->substr(0, dot);
}

std::optional<std::string> file_extension_bytes(const std::filesystem::path& p) {
    auto name = file_name_bytes(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // "a.b.ogg" gives "ogg", ".ogg" gives nothing, and "a." gives an empty string rather than
    // nothing.
    if (dot == std::string::npos || dot == 0 || *name == "..") return std::nullopt;
    return name->substr(dot + 1);
}

}  // namespace mivo::lastwords
