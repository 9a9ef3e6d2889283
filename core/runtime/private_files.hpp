// The data folder is the person's alone: every folder in it 0700 and every file 0600, whatever the
// umask, and what an older run left more open is closed at the next start.
#pragma once
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "core/runtime/result.hpp"

namespace mivo {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Like std::filesystem::create_directories, but every folder it makes is 0700 (folders that exist
// already are left as they are). True when the last folder was made now; `ec` holds the failure.
bool make_private_folders(const std::filesystem::path& dir, std::error_code& ec);

// Gives every folder under `root` (and `root`) mode 0700 and every file mode 0600. A link is
// neither followed nor changed (the root may be one: the folder it names is the one closed). Goes on
// past an entry it cannot change; the result is the number of entries changed, or the sentence of
// the first failure. A root that does not exist changes nothing.
Result<std::size_t> close_to_others(const std::filesystem::path& root);

}  // namespace mivo
