// Where a stream's bytes go: a file on disk, or memory in tests and benchmarks. Tests also use
// this interface to stand in for a disk that refuses writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "codec/ogg_opus/file_handle.hpp"
#include "core/runtime/result.hpp"

namespace mivo::codec {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes a non-empty prefix of bytes (at least one byte) and gives its length, or fails with the
    // system's text of the I/O error; a failed call wrote nothing.
    virtual Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) = 0;
    // Gives back everything after the first `length` bytes written, so that the next write follows
    // them: a write the disk refused halfway leaves no part of it behind.
    virtual Status cut_to(std::uint64_t length) = 0;
};

// Writes every byte, calling write_some until done. On failure a prefix may have been written;
// `written` (when given) receives how many bytes were.
Status write_all(ByteSink& sink, std::span<const std::uint8_t> bytes, std::size_t* written = nullptr);

// Appends to a vector that the caller owns and keeps alive for the sink's life.
class MemorySink final : public ByteSink {
public:
    explicit MemorySink(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;
    Status cut_to(std::uint64_t length) override;

private:
    std::vector<std::uint8_t>& out_;
    std::size_t start_;  // what the vector held before the sink wrote to it
};

// Writes to an open file; the file is closed when the sink goes away.
class FileSink final : public ByteSink {
public:
    explicit FileSink(FileHandle file) : file_(std::move(file)) {}
    Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;
    // Cuts the file to `length` bytes and writes on from there.
    Status cut_to(std::uint64_t length) override;

private:
    FileHandle file_;
};

// Creates a new file (failing when the path already exists) and gives a sink writing to it.
Result<std::unique_ptr<ByteSink>> create_new_file_sink(const std::filesystem::path& path);

}  // namespace mivo::codec
