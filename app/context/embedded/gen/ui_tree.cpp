/*
 * Walks a folder recursively, reads its regular files whole and returns them sorted by key. An
 * error while listing or reading ends the walk with a failure instead of a partial list. A missing
 * root is no error and gives an empty list.
 */
#include "app/context/embedded/gen/ui_tree.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mivo::ui {
namespace {

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail("Could not open " + p.string() + ".");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("Could not read " + p.string() + ".");
    return bytes;
}

}  // namespace

Result<std::vector<UiSourceFile>> read_ui_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<UiSourceFile> files;
    if (!fs::exists(root, ec)) return files;
    if (!fs::is_directory(root, ec)) return fail(root.string() + " is not a folder.");

    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return fail("Could not list " + root.string() + ": " + ec.message() + ".");
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return fail("Could not list " + root.string() + ": " + ec.message() + ".");
        if (!it->is_regular_file(ec)) continue;
        const fs::path rel = it->path().lexically_relative(root);
        auto bytes = read_whole(it->path());
        if (!bytes) return fail(bytes.error());
        // With root "ui", the file "ui/js/a.js" has rel "js/a.js" and gets the key "/js/a.js".
        files.push_back(UiSourceFile{"/" + rel.generic_string(), std::move(*bytes)});
    }
    // A failed increment turns the iterator into the end one, so the loop stops without reaching
    // its own check and the error is caught here.
    if (ec) return fail("Could not list " + root.string() + ": " + ec.message() + ".");
    // Directory order is unspecified, so sorting makes the result independent of it.
    std::sort(files.begin(), files.end(), [](const UiSourceFile& a, const UiSourceFile& b) { return a.key < b.key; });
    return files;
}

}  // namespace mivo::ui
