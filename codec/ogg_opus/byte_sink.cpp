/*
 * Carries bytes to a vector or a file through one interface, where a single write may be partial.
 * write_all repeats until everything is taken, and cut_to lets a caller remove a half-written
 * piece before it writes again.
 */
#include "codec/ogg_opus/byte_sink.hpp"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace mivo::codec {

Status write_all(ByteSink& sink, std::span<const std::uint8_t> bytes, std::size_t* written) {
    std::size_t done = 0;
    Status status;
    while (done < bytes.size()) {
        auto n = sink.write_some(bytes.subspan(done));
        if (!n) {
            status = fail(n.error());
            break;
        }
        // A count of 0 would loop forever, and one beyond the rest would put the next subspan out
        // of range.
        if (*n == 0 || *n > bytes.size() - done) {
            status = fail("failed to write whole buffer");
            break;
        }
        done += *n;
    }
    if (written) *written = done;
    return status;
}

Result<std::size_t> MemorySink::write_some(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

Status MemorySink::cut_to(std::uint64_t length) {
    // The length excludes what the vector held before: with start_ 100, cut_to(25) leaves 125
    // bytes. A longer length changes nothing.
    if (length < out_.size() - start_) out_.resize(start_ + static_cast<std::size_t>(length));
    return {};
}

Result<std::size_t> FileSink::write_some(std::span<const std::uint8_t> bytes) {
    // Returned early so that a 0 from write below can only mean failure.
    if (bytes.empty()) return std::size_t{0};
    for (;;) {
        ssize_t n = ::write(file_.fd(), bytes.data(), bytes.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return fail("failed to write whole buffer");
        return fail(io_error_text(errno));
    }
}

Status FileSink::cut_to(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return fail(io_error_text(EINVAL));
    const auto at = static_cast<off_t>(length);
    // The next write goes to `length` even when the file cannot be shortened: it then writes over the
    // rest in place.
    Status status;
    int r;
    do {
        r = ::ftruncate(file_.fd(), at);
    } while (r != 0 && errno == EINTR);
    if (r != 0) status = fail(io_error_text(errno));
    // ftruncate leaves the file offset alone; without this seek the next write would leave a gap
    // of zeroes.
    if (::lseek(file_.fd(), at, SEEK_SET) < 0) return fail(io_error_text(errno));
    return status;
}

Result<std::unique_ptr<ByteSink>> create_new_file_sink(const std::filesystem::path& path) {
    auto file = FileHandle::create_new(path);
    if (!file) return fail(file.error());
    return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(std::move(*file)));
}

}  // namespace mivo::codec
