// An 8 KiB write buffer in front of a sink. Small writes collect in the buffer; a write that does not
// fit first writes the buffer out, and a write as large as the buffer goes straight to the sink.
// Bytes the buffer accepted are never dropped on a failure: what the sink refused stays buffered and
// goes out with the next write or flush.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/encode/byte_sink.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

class WriteBuffer {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    explicit WriteBuffer(std::unique_ptr<ByteSink> sink, std::size_t capacity = kDefaultCapacity);

    // Takes all of bytes, or fails with nothing of them taken (a write that bypasses the buffer may
    // have reached the sink in part before it failed).
    Status write(std::span<const std::uint8_t> bytes);
    // Writes out everything buffered.
    Status flush();

    std::size_t buffered() const { return buf_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<ByteSink> sink_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace mivo::capture
