// A read buffer over an open file, through which piece files are read back (8 KiB for the scan).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/ogg_opus/file_handle.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

class BufferedFileReader {
public:
    static constexpr std::size_t kScanCapacity = 8192;

    // Takes ownership of the file. A buffer that cannot be allocated ends the program.
    BufferedFileReader(std::size_t capacity, codec::FileHandle file);

    // Reads up to out.size() bytes; 0 only at the end of the file (or for an empty out). Fails with
    // the system's text.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // Reads exactly out.size() bytes; gives false when the file ends first (what was read stays in out).
    Result<bool> read_exact(std::span<std::uint8_t> out);

private:
    Status fill();

    codec::FileHandle file_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

inline BufferedFileReader new_buffered_file_reader(std::size_t capacity, codec::FileHandle file) {
    return BufferedFileReader(capacity, std::move(file));
}

}  // namespace mivo::capture
