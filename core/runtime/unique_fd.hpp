// A file descriptor closed on every path out of its scope.
#pragma once
#include <unistd.h>

#include <utility>

namespace mivo {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() { close(); }
    int get() const { return fd_; }
    // Hands the descriptor over; it is no longer closed here.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, for a caller that checks close()'s answer; 0 when nothing was open.
    int close() {
        const int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

}  // namespace mivo
