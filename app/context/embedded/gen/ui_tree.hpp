// Reads the UI build output: every regular file under the root, keyed by its
// path relative to the root with "/" separators and a leading "/".
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::ui {

struct UiSourceFile {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

// Files in the byte order of their keys. A root that does not exist yields no
// files (the UI has not been built); a root that is not a folder is a failure.
Result<std::vector<UiSourceFile>> read_ui_tree(const std::filesystem::path& root);

}  // namespace mivo::ui
