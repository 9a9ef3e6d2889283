/*
 * Serves reads from a buffer that the system's read call refills. The unread bytes lie between
 * pos_ and end_: read() drains them before it touches the file again, and read_exact() loops over
 * read().
 */
#include "capture/encode/buffered_file_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace mivo::capture {

using codec::FileHandle;
using codec::io_error_text;

// A capacity of 0 becomes 1; at that size every non-empty read goes straight to the file.
BufferedFileReader::BufferedFileReader(std::size_t capacity, FileHandle file)
    : file_(std::move(file)), buf_(capacity == 0 ? 1 : capacity) {}

Status BufferedFileReader::fill() {
    // Emptied first, so that a failed refill leaves no old bytes to be served again.
    pos_ = 0;
    end_ = 0;
    for (;;) {
        ssize_t n = ::read(file_.fd(), buf_.data(), buf_.size());
        if (n >= 0) {
            end_ = static_cast<std::size_t>(n);
            return {};
        }
        // A call interrupted by a signal is tried again.
        if (errno != EINTR) return fail(io_error_text(errno));
    }
}

Result<std::size_t> BufferedFileReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (pos_ == end_) {
        // A read as large as the buffer bypasses it.
        if (out.size() >= buf_.size()) {
            for (;;) {
                ssize_t n = ::read(file_.fd(), out.data(), out.size());
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return fail(io_error_text(errno));
            }
        }
        if (auto s = fill(); !s) return fail(s.error());
        if (end_ == 0) return std::size_t{0};
    }
    // May give less than asked: with 100 bytes left and 300 wanted, it gives 100.
    const std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<bool> BufferedFileReader::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = read(out.subspan(got));
        if (!n) return fail(n.error());
        if (*n == 0) return false;
        got += *n;
    }
    return true;
}

}  // namespace mivo::capture
