// Helpers the upload benchmarks share: a large file made without holding it in memory, a
// block-by-block comparison, the process's peak memory and the median of repeated runs.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace mivo::bench {

inline long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Writes `bytes` of pseudo-random data in 1 MiB blocks, so making the file costs no memory.
inline bool make_file(const std::filesystem::path& p, std::uint64_t bytes) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::uint64_t> block((1u << 20) / 8);
    std::mt19937_64 gen(42);
    std::uint64_t left = bytes;
    while (left > 0) {
        for (auto& w : block) w = gen();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        left -= n;
    }
    return ::close(fd) == 0;
}

// Compares two files block by block.
inline bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> x(1u << 20), y(1u << 20);
    bool same = fa >= 0 && fb >= 0;
    while (same) {
        const ssize_t n = ::read(fa, x.data(), x.size());
        const ssize_t m = ::read(fb, y.data(), y.size());
        if (n != m || n < 0) same = false;
        if (n <= 0) break;
        same = same && std::equal(x.begin(), x.begin() + n, y.begin());
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace mivo::bench
