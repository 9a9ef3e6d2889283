/*
 * Picks the file name for a new recording, turning to a name made from the clock whenever the
 * meeting id cannot be used.
 */
#include "capture/plugin/meeting_file_name.hpp"

#include <algorithm>
#include <system_error>

namespace mivo::capture::plugin {

bool meeting_id_names_a_file(const std::string& id) {
    if (id.empty()) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        // Without the cast, bytes of non-ASCII letters could be negative where char is signed and
        // would pass for control characters.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f || c == '\\' || c == '/' || c == ':';
    });
}

std::string meeting_file_name(const std::optional<std::string>& meeting_id, const std::filesystem::path& folder,
                              const std::vector<std::string>& held_paths, std::int64_t unix_ms) {
    const std::string fallback = std::to_string(unix_ms < 0 ? 0 : unix_ms) + ".ogg";
    if (!meeting_id || !meeting_id_names_a_file(*meeting_id)) return fallback;
    std::string name = *meeting_id + ".ogg";
    const std::filesystem::path path = folder / name;
    std::error_code ec;
    // A name whose file exists (or cannot be checked) is not used.
    const auto st = std::filesystem::symlink_status(path, ec);
    // A failed check also leaves a status that does not count as existing, so the error is looked
    // at separately; only a plain "not found" leaves the name free.
    const bool unknown = ec && ec != std::errc::no_such_file_or_directory;
    const bool exists = unknown || std::filesystem::exists(st);
    if (exists) return fallback;
    const std::string text = path.string();
    if (std::find(held_paths.begin(), held_paths.end(), text) != held_paths.end()) return fallback;
    return name;
}

}  // namespace mivo::capture::plugin
