// Paths as text: whether a file name is valid UTF-8, and a path's text with every ill-formed
// sequence replaced by U+FFFD.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::lastwords {

std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// The file name without its last extension (up to its last dot); a name whose only dot is its first
// character, a name without a dot, and ".." are their own stem. Nothing when the path has no file name.
std::optional<std::string> file_stem_bytes(const std::filesystem::path& p);
// The text after the name's last dot (none for a name without one or whose only dot leads).
std::optional<std::string> file_extension_bytes(const std::filesystem::path& p);

}  // namespace mivo::lastwords
