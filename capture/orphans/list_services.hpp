// Small list operations of the left-over scan and the probe summary: each one pass, order kept.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/orphans.hpp"

namespace mivo::orphans {

// "{count} {word}" for every pair whose count is not 0, in order.
std::vector<std::string> summarize_reason_counts(const std::vector<std::pair<std::string_view, std::uint32_t>>& pairs);

// One entry of a folder listing, with what the listing tells about it.
struct DirEntry {
    std::filesystem::path path;
    std::filesystem::file_type type = std::filesystem::file_type::none;  // of the entry itself (links not followed)
    std::uint64_t bytes = 0;
    std::int64_t modified_sec = 0;  // last write, Unix seconds …
    std::uint32_t modified_nanos = 0;  // … and nanoseconds
};

// Every entry the listing gives without an error, in listing order; entries that fail are skipped.
// Fails only when the folder cannot be listed at all.
Result<std::vector<DirEntry>> readable_dir_entries(const std::filesystem::path& folder);

// The file name of every path that has one.
std::vector<std::string> held_file_names(const std::vector<std::string>& paths);
// The name of every orphan record that is sealed (complete).
std::vector<std::string> complete_orphan_names(const std::vector<records::OrphanFile>& files);
// The stem of each path unless it has no file name, is not valid UTF-8 or equals one of the names.
std::vector<std::string> file_stems_not_in(const std::vector<std::string>& paths, const std::vector<std::string>& names);

}  // namespace mivo::orphans
