// The program's private folder for run-time files: $XDG_RUNTIME_DIR/<identifier>, mode 0700,
// owned by the user. Holds the single-copy lock and socket and browser-shell.json.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::shell {

// Creates the folder when missing. Fails when XDG_RUNTIME_DIR is unset or not absolute, or when the
// folder is a link, not a folder, belongs to someone else or is open to group or others.
Result<std::filesystem::path> runtime_folder(std::string_view identifier);

// The same for a given parent folder.
Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, std::string_view name);

// Writes bytes to path whole (".tmp" beside it, fsync, rename, fsync of the folder) with the given
// mode. Answers 0 or the errno of the step that failed.
int write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace mivo::shell
