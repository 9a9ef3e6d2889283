// Atomic whole-file write: create "<name>.tmp", write, fsync, close, rename over the target, fsync
// the folder.
#include "core/runtime/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace mivo {

namespace {

std::string sentence(const char* step, const std::filesystem::path& p, int err) {
    return std::string("could not ") + step + " \"" + p.string() + "\": " + std::strerror(err);
}

// Closes a descriptor on every path out; close() errors are checked where they matter.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";

    Fd file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return fail(sentence("create the temporary file", tmp, errno));

    auto give_up = [&](const char* step, int err) {
        if (file.fd >= 0) ::close(file.release());
        ::unlink(tmp.c_str());
        return fail(sentence(step, tmp, err));
    };

    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up("write the temporary file", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) return give_up("flush to disk the temporary file", errno);
    if (::close(file.release()) != 0) return give_up("close the temporary file", errno);

    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("could not rename \"" + tmp.string() + "\" over \"" + target.string() + "\": " + std::strerror(err));
    }

    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return fail(sentence("open the folder to flush it", folder, errno));
    if (::fsync(dir.fd) != 0) return fail(sentence("flush to disk the folder", folder, errno));
    return {};
}

}  // namespace mivo
