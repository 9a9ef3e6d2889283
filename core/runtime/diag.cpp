// Diagnostic lines: built whole, then written under one lock so lines never interleave.
#include "core/runtime/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace mivo {

namespace {

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void write_line(std::string_view topic, std::string_view message) {
    std::string line;
    line.reserve(topic.size() + message.size() + 4);
    line += '[';
    line += topic;
    line += "] ";
    line += message;
    line += '\n';
    std::lock_guard g(stderr_lock());
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard error
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void diag(std::string_view message) { write_line("mivo", message); }

void diag_topic(std::string_view topic, std::string_view message) { write_line(topic, message); }

}  // namespace mivo
