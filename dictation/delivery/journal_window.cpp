// A file's lines through a window (see journal_window.hpp).
#include "dictation/delivery/journal_window.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivo::dictation::journal_parts {

// Gives the window as it stands, not cut to a line, so the bytes may begin or end in the middle of
// one. The view points into buf_ and is good only until the window is filled again.
LineSource::LineAt FileLines::near(JournalOffset at) {
    if (at >= size_ || !take_in(at)) return {};
    return {buf_, static_cast<std::size_t>(at - start_)};
}

LineSource::LineAt FileLines::line_at(JournalOffset at) {
    if (at >= size_) return {};
    // The window is tried as it is first, so neighbouring lines cost no read; after a move it is
    // tried once more.
    if (auto found = in_window(at); found.line.data()) return found;
    if (!take_in(at)) return {};
    if (auto found = in_window(at); found.line.data()) return found;
    // A line longer than the window: its start and end looked for, then the line read whole.
    JournalOffset line_start = at;
    while (line_start > 0) {
        // Pieces are read backwards, each ending where the last began. For a line from the file's
        // start asked for at 600 KiB, they are 344 to 600, 88 to 344 and 0 to 88.
        const JournalOffset piece = std::min<JournalOffset>(line_start, kMost);
        if (!fill(line_start - piece, piece)) return {};
        const void* nl = memrchr(buf_.data(), '\n', buf_.size());
        if (nl) {
            line_start = start_ + static_cast<JournalOffset>(static_cast<const char*>(nl) - buf_.data()) + 1;
            break;
        }
        line_start -= piece;
    }
    JournalOffset line_end = at;
    while (line_end < size_) {
        if (!fill(line_end, kMost)) return {};
        const void* nl = std::memchr(buf_.data(), '\n', buf_.size());
        if (nl) {
            line_end = start_ + static_cast<JournalOffset>(static_cast<const char*>(nl) - buf_.data());
            break;
        }
        // Goes on by the bytes really read, so a short read leaves no gap in the search. A last
        // line without a newline ends at size_.
        line_end = start_ + buf_.size();
    }
    if (!fill(line_start, line_end - line_start)) return {};
    std::string_view line = buf_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, static_cast<std::size_t>(at - line_start)};
}

bool FileLines::take_in(JournalOffset at) {
    if (at >= start_ && at < start_ + buf_.size()) return true;
    // An offset within one window's length of the present window counts as near and doubles the
    // next read, up to 256 KiB; a farther one halves it, down to 16 KiB.
    const bool near = !buf_.empty() && at + window_ >= start_ && at < start_ + buf_.size() + window_;
    window_ = near ? std::min(window_ * 2, kMost) : std::max(window_ / 2, kLeast);
    const bool back = buf_.empty() || at < start_;
    // Going back, most of the window lies before the offset: at 100 KiB with a window of 64 KiB it
    // covers 40 to 104. Going on, it would start at 96. The slack of 4 KiB is there for the rest
    // of the line.
    const JournalOffset from =
        back ? (at + kSlack > window_ ? at + kSlack - window_ : 0) : (at > kSlack ? at - kSlack : 0);
    return fill(from, window_) && at < start_ + buf_.size();
}

LineSource::LineAt FileLines::in_window(JournalOffset at) const {
    if (at < start_ || at >= start_ + buf_.size()) return {};
    const char* b = buf_.data();
    const std::size_t p = static_cast<std::size_t>(at - start_);
    std::size_t ls = 0, le = buf_.size();
    if (const void* nl = memrchr(b, '\n', p)) ls = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
    else if (start_ != 0) return {};
    if (const void* nl = std::memchr(b + p, '\n', buf_.size() - p)) le = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
    else if (start_ + buf_.size() < size_) return {};
    std::string_view line(b + ls, le - ls);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (p - ls > line.size()) return {};
    return {line, p - ls};
}

bool FileLines::fill(JournalOffset from, JournalOffset want) {
    want = std::min(want, size_ - from);
    buf_.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < buf_.size()) {
        const ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(from + got));
        // An interrupted read is tried again, while an error or the end of the file stops the loop
        // and leaves buf_ cut to what arrived.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf_.resize(got);
    start_ = from;
    return got > 0;
}

}  // namespace mivo::dictation::journal_parts
