// The imports folder (sound tracks taken from picked videos, kept for upload): its path, the pruning
// of old files, and the deletion that the page asks for with `discard_import`; and whether an outside
// program has registered the "claude" URL scheme (`opens_scheme`).
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the scheme has a handler in the desktop's MIME associations: only "claude" is asked about
// (any other scheme: none). `folders` are the application folders searched for "mimeapps.list" and
// "mimeinfo.cache"; by default the XDG configuration and data folders.
std::optional<bool> url_scheme_registered(std::string_view scheme,
                                          const std::optional<std::vector<std::filesystem::path>>& folders = {});

}  // namespace mivo::dictation
