/*
 * Creates the private imports folder and clears it of files, either by age or one by one when the
 * page asks. Both removals act on regular files lying directly in the folder. A folder or path
 * that cannot be read or resolved counts as nothing to remove, so only a failed deletion in
 * discard_import_file is reported.
 */
#include "dictation/delivery/imports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime/data_dir.hpp"
#include "dictation/engine/journal.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace fs = std::filesystem;

Result<fs::path> imports_dir_created(const Result<fs::path>& data) {
    if (!data) return fail("no data folder for мив: " + data.error());
    fs::path folder = imports_dir(*data);
    std::error_code ec;
    make_private_folders(folder, ec);
    if (ec) return fail(folder.string() + ": " + os_error_text(ec.value()));
    return folder;
}

void prune_old_files(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code e;
        // symlink_status looks at the entry itself; status would follow a link and report its
        // target's type.
        auto status = entry.symlink_status(e);
        if (e || status.type() != fs::file_type::regular) continue;  // folders and links stay
        auto written = entry.last_write_time(e);
        if (e || written > now) continue;
        if (now - written <= std::chrono::seconds(172'800)) continue;
        fs::remove(entry.path(), e);
    }
}

Status discard_import_file(const fs::path& imports, std::string_view path) {
    std::error_code ec;
    const fs::path base = fs::canonical(imports, ec);
    if (ec) return {};
    const fs::path target = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return {};
    // Both sides are resolved first, so "/d/imports/../a.ogg" becomes "/d/a.ogg", whose parent is
    // "/d", and it stays.
    if (!target.has_parent_path() || target.parent_path() != base) return {};
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // The canonical path is the one checked, so it is the one deleted: a link swapped in for the
    // given path meanwhile cannot redirect the deletion.
    if (::unlink(target.c_str()) != 0) return fail(std::string(path) + ": " + os_error_text(errno));
    return {};
}

}  // namespace mivo::dictation
