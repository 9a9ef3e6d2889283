/*
 * Owns the descriptor of a file being read and turns read failures into words. Reads name their
 * own offset, so the descriptor's file position is neither used nor moved. A failed read yields an
 * errno, or 0 for a file that ended early, and both text functions take that same value.
 */
#include "service/import/source_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace mivo::service {

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or it would leak; setting the other object
        // to -1 keeps its destructor from closing the one taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, int> SourceFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        std::uint64_t at = 0;
        // pread takes a signed offset, so a position that wraps or passes INT64_MAX is refused
        // before the cast.
        if (__builtin_add_overflow(offset, done, &at) || at > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(EINVAL);
        // A short read is not a failure: if 4 of 10 bytes arrive, the next round asks for 6 at
        // offset + 4.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(0);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string read_failure_text(int err) {
    if (err == 0) return "failed to fill whole buffer";
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string failure_class_phrase(int err) {
    switch (err) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "entity already exists";
        case ENOSPC:
        case EDQUOT: return "no storage space";
        case EROFS: return "read-only filesystem or storage medium";
        case ENAMETOOLONG:
        case EINVAL: return "invalid filename";
        case EFBIG: return "file too large";
        case EBUSY:
        case ETXTBSY: return "resource busy";
        case EINTR: return "operation interrupted";
        case 0: return "unexpected end of file";
        default: return "uncategorized error";
    }
}

}  // namespace mivo::service
