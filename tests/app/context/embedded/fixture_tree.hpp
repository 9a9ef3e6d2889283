// The fixture UI tree as the test reads it straight from disk.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mivo::ui::testing {

inline std::filesystem::path fixture_root() { return MIVO_EMBED_FIXTURE_DIR; }

// One fixture file as found on disk. Its key is the path under the root with a leading slash, the
// form in which the table is asked for it.
struct DiskFile {
    std::string key;
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<DiskFile> fixture_files() {
    std::vector<DiskFile> out;
    const auto root = fixture_root();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file at assets/a.js under the root gets the key "/assets/a.js"; generic_string gives
        // forward slashes on Windows too.
        out.push_back({"/" + e.path().lexically_relative(root).generic_string(), e.path(), std::move(bytes)});
    }
    // Directory iteration has no fixed order, and the script hash test needs its expected list in
    // key order.
    std::sort(out.begin(), out.end(), [](const DiskFile& a, const DiskFile& b) { return a.key < b.key; });
    return out;
}

}  // namespace mivo::ui::testing
