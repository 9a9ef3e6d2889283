// Whole-file replacement that a crash cannot leave half-written: the bytes go to "<name>.tmp" beside
// the target, are flushed to disk, renamed over the target, and the folder is flushed too. The file
// is made for its owner alone (0600), as every file of the data folder is.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo {

// On failure the ".tmp" file is removed and the sentence names the step, the file and the system's
// error text. The target then holds either its old content or (only when the last step, flushing the
// folder, failed) the new content.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace mivo
