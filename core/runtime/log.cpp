// The log's sink: the line is gathered from its parts (the prefix in a buffer on the stack) and
// written with one writev under one lock; the filter is an immutable object behind an atomic pointer.
#include "core/runtime/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/time_format.hpp"

namespace mivo {

namespace {

constexpr std::string_view kMark = "[mivo] ";

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

// The filter in force; none: the default. Filters once set are kept to the end of the process (they
// are set at start and by tests, a handful in all), so a reader never holds one that is freed.
std::atomic<const LogFilter*> g_filter{nullptr};

const LogFilter* keep(LogFilter filter) {
    static std::mutex m;
    static auto* kept = new std::vector<std::unique_ptr<const LogFilter>>();  // reachable to the end
    std::lock_guard g(m);
    kept->push_back(std::make_unique<const LogFilter>(std::move(filter)));
    return kept->back().get();
}

// Every byte of the parts to standard error, past interruptions and partial writes.
void write_parts(iovec* parts, int count) {
    std::lock_guard g(stderr_lock());
    while (count > 0) {
        const ssize_t n = ::writev(STDERR_FILENO, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard error
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts, --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

iovec part(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// "[mivo] <time> <level> " into `out`; answers its length.
std::size_t prefix(std::int64_t unix_ms, LogLevel level, std::span<char, 64> out) {
    char* p = out.data();
    p = std::copy(kMark.begin(), kMark.end(), p);
    p += format_utc_ms(unix_ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(unix_ms),
                       std::span<char, kUtcTextMost>(p, kUtcTextMost));
    *p++ = ' ';
    const std::string_view name = log_level_name(level);
    p = std::copy(name.begin(), name.end(), p);
    *p++ = ' ';
    return static_cast<std::size_t>(p - out.data());
}

}  // namespace

bool log_enabled(LogLevel level, std::string_view topic) {
    const LogFilter* f = g_filter.load(std::memory_order_acquire);
    return f ? f->passes(level, topic) : level <= LogLevel::info;
}

void set_log_filter(LogFilter filter) { g_filter.store(keep(std::move(filter)), std::memory_order_release); }

std::string format_log_line(std::int64_t unix_ms, LogLevel level, std::string_view topic, std::string_view message) {
    char head[64];
    std::string line(head, prefix(unix_ms, level, head));
    line.append(topic).append(": ").append(message).append("\n");
    return line;
}

void log_line(LogLevel level, std::string_view topic, std::string_view message) {
    if (!log_enabled(level, topic)) return;
    char head[64];
    const std::size_t n = prefix(unix_ms(), level, head);
    iovec parts[] = {{head, n}, part(topic), part(": "), part(message), part("\n")};
    write_parts(parts, 5);
}

void announce_line(std::string_view text) {
    iovec parts[] = {part(kMark), part(text), part("\n")};
    write_parts(parts, 3);
}

}  // namespace mivo
