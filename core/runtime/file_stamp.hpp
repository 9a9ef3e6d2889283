// A file's size and modification time: what tells that a file is still the one that was read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace mivo {

struct FileStamp {
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;  // since the Unix epoch
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file (a link's target) now; none when it cannot be read.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

}  // namespace mivo
