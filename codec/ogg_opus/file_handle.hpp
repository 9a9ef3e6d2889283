// An open file descriptor that closes itself, with the system's texts for its failures.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::codec {

// The system's text for an I/O error number (for example "No space left on device").
std::string io_error_text(int error_number);

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // Creates a new file for writing; fails when anything already exists at the path, so an existing
    // recording is never emptied.
    static Result<FileHandle> create_new(const std::filesystem::path& path);
    // Opens a file for reading.
    static Result<FileHandle> open_read(const std::filesystem::path& path);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace mivo::codec
