// The name of a meeting recording's file: the meeting id followed by ".ogg", used as it is; the
// current Unix time in milliseconds followed by ".ogg" when there is no usable id: one that is
// empty, holds a control character, "\", "/" or ":", or names a file that exists in the folder or
// that a stop still holds. A start therefore never empties an existing recording.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mivo::capture::plugin {

// Whether the id can stand as a file name by its characters alone.
bool meeting_id_names_a_file(const std::string& id);

std::string meeting_file_name(const std::optional<std::string>& meeting_id, const std::filesystem::path& folder,
                              const std::vector<std::string>& held_paths, std::int64_t unix_ms);

}  // namespace mivo::capture::plugin
