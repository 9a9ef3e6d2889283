// mivo_ui_embed <ui-root> <output.cpp> <accessor-name>
// Writes the embedded UI file table for the files under <ui-root>; the output
// is replaced atomically.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/context/embedded/gen/table_source.hpp"
#include "app/context/embedded/gen/ui_tree.hpp"

namespace {

// Reads the UI folder, turns it into C++ source text and puts that text in place of the output,
// stopping with a message on stderr at the first failure. The exit code is 2 for a wrong number of
// arguments and 1 for a failed step.
bool write_replace(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::path tmp = p;
    // A name beside the target keeps both on one file system, as an atomic rename needs.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Brings out write errors such as a full disk while the earlier output is still untouched.
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, p, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mivo_ui_embed <ui-root> <output.cpp> <accessor-name>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path output = argv[2];

    auto files = mivo::ui::read_ui_tree(root);
    if (!files) {
        std::fprintf(stderr, "[mivo] %s\n", files.error().c_str());
        return 1;
    }
    // Only a notice: the empty table is still written, so a build without the UI goes on.
    if (files->empty()) std::fprintf(stderr, "[mivo] no UI files under %s; the UI table is empty\n", root.c_str());

    auto text = mivo::ui::table_source(*files, argv[3]);
    if (!text) {
        std::fprintf(stderr, "[mivo] %s\n", text.error().c_str());
        return 1;
    }
    if (!write_replace(output, *text)) {
        std::fprintf(stderr, "[mivo] could not write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
