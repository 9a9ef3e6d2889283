/*
 * Reads files through POSIX calls and turns a failing step into an error value. ReadFd owns the
 * descriptor for the length of one call, and open_range holds the checks shared by the reading and
 * the check-only function. errno is taken right after the failing call, because a later call could
 * overwrite it. read_whole_file stands apart: it takes whatever the file holds up to its end and
 * returns the bare error code, not a worded text.
 */
#include "service/client/upload_file_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mivo::service {
namespace {

// Opens the file for reading; the fd closes with the object.
struct ReadFd {
    int fd = -1;
    explicit ReadFd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice.
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Opens the file and checks that [offset, offset + length) lies inside it.
Result<int> open_range(ReadFd& file, const std::string& path, std::uint64_t offset, std::uint64_t length) {
    if (file.fd < 0) return fail(file_failure(path, last_error()));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(file_failure(path, last_error()));
    if (S_ISDIR(st.st_mode)) return fail(file_failure(path, std::make_error_code(std::errc::is_a_directory)));
    if (length == 0) return file.fd;  // nothing to read: any offset will do
    std::uint64_t end = 0;
    // The sum is tested for wrapping before it is compared: offset 100 and length 50 need a file
    // of at least 150 bytes, and an end that overflows counts as past the file.
    if (__builtin_add_overflow(offset, length, &end) || end > static_cast<std::uint64_t>(st.st_size))
        return fail(early_eof(path));
    // The number is lent, not handed over: it is closed when the caller's ReadFd goes out of
    // scope.
    return file.fd;
}

}  // namespace

std::string file_failure(const std::string& path, const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return "no audio at " + path + ": " + ec.message();
    return "cannot read " + path + ": " + ec.message();
}

std::string early_eof(const std::string& path) { return "cannot read " + path + ": early eof"; }

Result<std::uint64_t> file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(file_failure(path, last_error()));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_piece_file(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ReadFd file(path);
    auto fd = open_range(file, path, offset, length);
    if (!fd) return fail(fd.error());
    std::string out(static_cast<std::size_t>(length), '\0');
    std::uint64_t got = 0;
    while (got < length) {
        // pread may return fewer bytes than asked for, so each round goes on at offset + got.
        const ssize_t n = ::pread(*fd, out.data() + got, static_cast<std::size_t>(length - got),
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(file_failure(path, last_error()));
        }
        // The range lay inside the file when it was checked, so an end here means the file has
        // shrunk since.
        if (n == 0) return fail(early_eof(path));
        got += static_cast<std::uint64_t>(n);
    }
    return out;
}

Status check_piece_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ReadFd file(path);
    auto fd = open_range(file, path, offset, length);
    if (!fd) return fail(fd.error());
    return {};
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    ReadFd file(path.string());
    if (file.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string out;
    // The size only sets the first reservation; the loop reads until read() gives 0, so a file
    // that grows meanwhile is not cut at the old size.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace mivo::service
