/*
 * Owns one descriptor at a time: moving hands it over and leaves -1 behind, so it is closed once.
 * Both ways of opening retry when a signal interrupts them.
 */
#include "codec/ogg_opus/file_handle.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/runtime/private_files.hpp"

namespace mivo::codec {

std::string io_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r gives a pointer that may or may not be buf.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return text ? std::string(text) : std::string("I/O error ") + std::to_string(error_number);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> FileHandle::create_new(const std::filesystem::path& path) {
    int fd;
    do {
        // O_EXCL makes the existence check and the creation one step; O_CLOEXEC keeps the
        // descriptor out of programs started by exec.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error_text(errno));
    return FileHandle(fd);
}

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error_text(errno));
    return FileHandle(fd);
}

}  // namespace mivo::codec
