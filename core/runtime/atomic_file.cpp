// Atomic whole-file write: create "<name>.tmp", write, fsync, close, rename over the target, fsync
// the folder.
#include "core/runtime/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/runtime/unique_fd.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo {

namespace {

// Takes the error number as a value, since later calls may change errno.
std::string sentence(const char* step, const std::filesystem::path& p, int err) {
    return std::string("could not ") + step + " \"" + p.string() + "\": " + std::strerror(err);
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path tmp = target;
    // The temporary file sits beside the target because rename cannot cross file systems.
    tmp += ".tmp";
    // A bare file name has an empty parent path, which open would reject.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";

    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (file.get() < 0) return fail(sentence("create the temporary file", tmp, errno));

    // Closes and removes the temporary file, leaving the target untouched. `err` is captured
    // before either call can overwrite errno.
    auto give_up = [&](const char* step, int err) {
        if (file.get() >= 0) ::close(file.release());
        ::unlink(tmp.c_str());
        return fail(sentence(step, tmp, err));
    };

    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), p, left);
        if (n < 0) {
            // An interrupted write took no bytes, so the same range is tried again.
            if (errno == EINTR) continue;
            return give_up("write the temporary file", errno);
        }
        // A write may take fewer bytes than asked; the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(file.get()) != 0) return give_up("flush to disk the temporary file", errno);
    if (::close(file.release()) != 0) return give_up("close the temporary file", errno);

    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may change errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("could not rename \"" + tmp.string() + "\" over \"" + target.string() + "\": " + std::strerror(err));
    }

    // Flushing the folder makes the rename itself durable. A failure from here on is reported
    // although the target already holds the new bytes.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(sentence("open the folder to flush it", folder, errno));
    if (::fsync(dir.get()) != 0) return fail(sentence("flush to disk the folder", folder, errno));
    return {};
}

}  // namespace mivo
