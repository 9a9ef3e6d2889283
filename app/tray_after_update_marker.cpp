/*
 * Lets a start of the program learn whether it follows an idle update install, through a small
 * file that holds a version. The writer leaves the file before the program ends; the next start
 * reads it, deletes it and compares its age and text. Trouble with the file leads to an ordinary
 * start, not to an error.
 */
#include "app/tray_after_update_marker.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "core/json/utf8.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::app {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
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
    // A missing marker fails the time query, so fresh stays false and the answer is no.
    if (!ec) {
        auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
        std::int64_t now_ms = clock.wall_ms();
        // A time in the future never counts as fresh. The division drops part seconds: an age of
        // 1,199,999 ms gives 1199 and passes, 1,200,000 ms gives 1200 and does not.
        if (written_ms <= now_ms) fresh = (now_ms - written_ms) / 1000 < kComeBackFreshSeconds;
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) text.clear();
        if (!json::valid_utf8(text)) text.clear();
    }
    // Deleted before either test can return, so a stale or mismatched marker does not linger for a
    // later start.
    std::filesystem::remove(path, ec);
    if (!fresh) return false;
    return trim(text) == version;
}

bool came_back_after_update(const Clock& clock, std::string_view version) {
    auto path = come_back_to_tray();
    if (!path) return false;
    return came_back_after_update(*path, clock, version);
}

void write_come_back_marker(const std::filesystem::path& path, std::string_view version) {
    std::error_code ec;
    make_private_folders(path.parent_path(), ec);
    (void)write_file_atomic(path, version);  // without it the program comes back as from a plain start
}

void delete_come_back_marker() {
    if (auto path = come_back_to_tray()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

}  // namespace mivo::app
