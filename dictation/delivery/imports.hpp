// The imports folder (sound tracks taken from picked videos, kept for upload): its path, the pruning
// of old files, and the deletion that the page asks for with `discard_import`.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::dictation {

// "<data>/imports", created with its parents.
Result<std::filesystem::path> imports_dir_created(const Result<std::filesystem::path>& data);

// Deletes the plain files directly in the folder last written more than 48 hours before `now`;
// folders, links and files dated in the future stay. Never fails.
void prune_old_files(const std::filesystem::path& folder,
                     std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Deletes the file when, links resolved, it is a regular file lying directly in the imports folder;
// anything else succeeds without deleting. The file deleted is the one that was checked.
Status discard_import_file(const std::filesystem::path& imports, std::string_view path);

}  // namespace mivo::dictation
