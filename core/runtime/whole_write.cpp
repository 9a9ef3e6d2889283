/*
 * Wraps the raw POSIX calls in loops that retry what a signal interrupted, so callers get one
 * answer for the whole job.
 */
#include "core/runtime/whole_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mivo {

int write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kWroteNothing;
        // A write may take fewer bytes than asked; the next pass sends only the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace mivo
