// Private folders made with mode 0700, and the start's walk that closes an older tree to others.
#include "core/runtime/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mivo {

namespace fs = std::filesystem;

bool make_private_folders(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    fs::path sofar;
    bool made = false;
    // Grows the path one part at a time, as mkdir makes only the last folder of a path: "a/b"
    // makes "a", then "a/b".
    for (const fs::path& part : dir) {
        if (part.empty()) continue;  // the empty last part of "a/b/"
        sofar /= part;
        if (::mkdir(sofar.c_str(), kPrivateFolderMode) == 0) {
            made = true;
            continue;
        }
        // EEXIST says only that something has this name, not that it is a folder; the check after
        // the loop settles that for the full path.
        if (errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        // Only the last part decides the result: when "a" is made but the part after it exists, as
        // in "a/..", the answer is false.
        made = false;
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as the last part.
    if (::stat(sofar.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return made;
}

namespace {

// Sets `path` (already known not to be a link) to `mode` when it is not that yet.
bool set_mode(const fs::path& path, mode_t now, mode_t mode, std::string& first_failure) {
    // The mask removes the file type and keeps the permission and special bits: 0100600 becomes
    // 0600 and needs no change, while a sticky folder, 01700, is set to 0700.
    if ((now & 07777) == mode) return false;
    if (::chmod(path.c_str(), mode) == 0) return true;
    // Later failures are dropped, so the caller hears of the first one only.
    if (first_failure.empty())
        first_failure = "could not close \"" + path.string() + "\" to other users: " + std::strerror(errno);
    return false;
}

}  // namespace

Result<std::size_t> close_to_others(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::size_t{0};
        return fail("could not look at \"" + root.string() + "\": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail("\"" + root.string() + "\" is not a folder");
    std::string first_failure;
    // The root comes before the walk, because its owner needs the read and search bits of 0700 to
    // list it.
    std::size_t changed = set_mode(root, st.st_mode, kPrivateFolderMode, first_failure) ? 1 : 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // Each folder's mode is set before the increment that descends into it, so one its owner could
    // not read is opened up first.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat entry {};
        // lstat describes a link itself, so links match neither branch below; chmod would follow
        // them and change their target. Sockets, pipes and devices are passed over too.
        if (::lstat(path.c_str(), &entry) != 0) continue;  // gone meanwhile
        if (S_ISDIR(entry.st_mode)) {
            if (set_mode(path, entry.st_mode, kPrivateFolderMode, first_failure)) ++changed;
        } else if (S_ISREG(entry.st_mode)) {
            if (set_mode(path, entry.st_mode, kPrivateFileMode, first_failure)) ++changed;
        }
    }
    if (ec && first_failure.empty())
        first_failure = "could not go through \"" + root.string() + "\": " + ec.message();
    // A failure takes the place of the count, but the modes already changed stay changed.
    if (!first_failure.empty()) return fail(first_failure);
    return changed;
}

}  // namespace mivo
