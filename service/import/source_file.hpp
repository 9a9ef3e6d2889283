// The file an import reads from, and the words for its read failures.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace mivo::service {

// A source file opened for reading; closed when it goes out of scope.
class SourceFile {
public:
    SourceFile() = default;
    explicit SourceFile(int fd) : fd_(fd) {}
    SourceFile(SourceFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SourceFile& operator=(SourceFile&& o) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile();

    int fd() const { return fd_; }
    // Fills `out` from `offset`; the failure is the errno, 0 when the file ends first.
    std::expected<void, int> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    int fd_ = -1;
};

// Short lower-case phrase for the class of an operating-system failure (errno value).
// 0 stands for a file that ended early.
std::string failure_class_phrase(int err);
// The failure's own description ("failed to fill whole buffer" for a file that ended early).
std::string read_failure_text(int err);

}  // namespace mivo::service
