/*
 * Makes or takes over a folder closed to group and others, and replaces files so that a reader
 * finds either the old content or the whole new one. runtime_folder only picks the parent from the
 * environment; private_folder_in does the checks.
 */
#include "platform/shell/runtime_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mivo::shell {

Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, std::string_view name) {
    // The name must be a single path component, or the result could be the parent itself or a
    // place outside it.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail("the run-time folder name is not a plain name");
    std::filesystem::path dir = parent / std::string(name);
    // A folder left by an earlier run is accepted here, but has to pass the same checks as a new
    // one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("could not create the run-time folder " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the next check.
    if (::lstat(dir.c_str(), &st) != 0)
        return fail("could not examine the run-time folder " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("the run-time folder " + dir.string() + " is not a folder");
    if (st.st_uid != ::getuid()) return fail("the run-time folder " + dir.string() + " belongs to another user");
    // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0.
    if ((st.st_mode & 077) != 0) return fail("the run-time folder " + dir.string() + " is open to other users");
    return dir;
}

Result<std::filesystem::path> runtime_folder(std::string_view identifier) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (!base || base[0] != '/') return fail("XDG_RUNTIME_DIR is not set to an absolute folder");
    return private_folder_in(base, identifier);
}

int write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);  // never wider than the final mode while written
    if (fd < 0) return errno;
    // The error comes in by value, as close and unlink may overwrite errno.
    auto bail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    // The umask does not apply to fchmod, so the file gets exactly this mode.
    if (::fchmod(fd, mode_t(mode)) != 0) return bail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return bail(errno);
        }
        // A write may take fewer bytes than offered; the loop goes on from there.
        done += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return bail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

}  // namespace mivo::shell
