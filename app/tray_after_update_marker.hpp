// The come-back-to-tray marker: the file "come-back-to-tray" in the data folder, holding the version
// of an update that an idle install is putting in place. The next start reads and deletes it and
// comes back in the tray only when it is fresh (written less than 1200 s before) and names the
// running version.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace mivo::app {

inline constexpr std::string_view kComeBackMarkerName = "come-back-to-tray";
inline constexpr std::int64_t kComeBackFreshSeconds = 1200;

// The marker's path (nothing when the data folder cannot be had); touches no file.
std::optional<std::filesystem::path> come_back_to_tray();

// Reads and always deletes the marker at `path`; true only when it was written less than 1200 whole
// seconds before `clock`'s wall time (not in the future) and its text, trimmed of white space,
// equals `version`. Every failure counts as false.
bool came_back_after_update(const std::filesystem::path& path, const Clock& clock, std::string_view version);
// The same for the marker of this process's data folder.
bool came_back_after_update(const Clock& clock, std::string_view version);

// Creates the folder (and missing parents) and writes the version's bytes; failures are ignored.
void write_come_back_marker(const std::filesystem::path& path, std::string_view version);
// Deletes the marker when its path can be had; failures are ignored.
void delete_come_back_marker();

}  // namespace mivo::app
