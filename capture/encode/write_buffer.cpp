/*
 * Gathers small writes in one vector and keeps the bytes in order by emptying it before a large
 * write goes past it.
 */
#include "capture/encode/write_buffer.hpp"

namespace mivo::capture {

WriteBuffer::WriteBuffer(std::unique_ptr<ByteSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
    buf_.reserve(capacity_);
}

Status WriteBuffer::flush() {
    if (buf_.empty()) return {};
    std::size_t written = 0;
    Status status = write_all(*sink_, buf_, &written);
    // Drops just what the sink took, also on failure, so a later flush repeats nothing.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(written));
    return status;
}

Status WriteBuffer::write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > capacity_) {
        if (auto s = flush(); !s) return s;
    }
    // The buffer is empty here: a write this large either forced the flush above or met an empty
    // buffer.
    if (bytes.size() >= capacity_) return write_all(*sink_, bytes);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

}  // namespace mivo::capture
