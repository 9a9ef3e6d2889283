/*
 * Writes, checks and deletes a small file that holds a version string, by which a start can tell
 * that it follows an update. The check takes the file's age and text, then removes the file
 * whatever it found. It answers yes only for a fresh marker whose trimmed text equals the given
 * version.
 */
#include "app/come_back_marker.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "core/runtime/data_dir.hpp"

namespace mivo::app {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The lead byte gives the length and the smallest code point that length may carry, and each
// continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, which is above the
// 0x800 needed for three bytes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp, min;
        if ((c >> 5) == 0x6) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c >> 4) == 0xE) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c >> 3) == 0x1E) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates and values past the end
        // of Unicode.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> come_back_to_tray() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(kComeBackMarkerName);
}

bool came_back_after_update(const std::filesystem::path& path, const Clock& clock, std::string_view version) {
    std::error_code ec;
    bool fresh = false;
    auto written = std::filesystem::last_write_time(path, ec);
    // A missing file sets ec, so fresh stays false and the answer is no.
    if (!ec) {
        auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
        std::int64_t now_ms = clock.wall_ms();
        // A time in the future does not count as fresh. The division drops part seconds, so an age
        // of 1999 ms counts as 1.
        if (written_ms <= now_ms) fresh = (now_ms - written_ms) / 1000 < kComeBackFreshSeconds;
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) text.clear();
        if (!valid_utf8(text)) text.clear();
    }
    std::filesystem::remove(path, ec);
    if (!fresh) return false;
    // Trimming lets a marker that ends in a newline still match.
    return trim(text) == version;
}

bool came_back_after_update(const Clock& clock, std::string_view version) {
    auto path = come_back_to_tray();
    if (!path) return false;
    return came_back_after_update(*path, clock, version);
}

void write_come_back_marker(const std::filesystem::path& path, std::string_view version) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Failures go untold, since a missing marker only makes the check answer no.
    if (out) out.write(version.data(), std::streamsize(version.size()));
}

void delete_come_back_marker() {
    if (auto path = come_back_to_tray()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

}  // namespace mivo::app
