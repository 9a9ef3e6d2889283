// Small helpers shared by the fuzz targets: a check that stops the run, and an in-memory file that
// the code under test opens by path like any other file.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// The fuzz build states __cpp_concepts itself to get libstdc++'s std::expected from clang (see the
// top CMakeLists.txt). These hold only when the compiler really picks the constrained special
// members that <expected> relies on; a compiler that does not would fail here rather than misbehave.
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<void, std::string>>);
static_assert(std::is_copy_constructible_v<std::expected<std::string, std::string>>);

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Bytes in a memory-only file, reachable through "/proc/self/fd/<n>" while the object lives.
class MemoryFile {
public:
    explicit MemoryFile(std::span<const std::uint8_t> bytes) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        check(fd_ >= 0);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            check(n > 0);
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace fuzz
