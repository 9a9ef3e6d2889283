// Private to the journal folds (journal_folds.cpp and its parts), not for other code: a file's
// lines read through a window.
#pragma once
#include <string>

#include "dictation/delivery/journal_folds.hpp"

namespace mivo::dictation::journal_parts {

// The window moves the way the answer goes (back for the listing, which is mostly in the reverse
// order of the file, on for sending) and widens while the lines asked for stay near each other; an
// answer whose lines jump about reads small windows, so that it never reads much more than it uses.
class FileLines final : public LineSource {
public:
    FileLines(int fd, JournalOffset size) : fd_(fd), size_(size) {}

    LineAt near(JournalOffset at) override;
    LineAt line_at(JournalOffset at) override;

private:
    static constexpr JournalOffset kLeast = 16u << 10, kMost = 256u << 10, kSlack = 4u << 10;

    // Moves the window over `at` unless it is there already.
    bool take_in(JournalOffset at);
    // The line in the window, or none (a null view) when it is not wholly there.
    LineAt in_window(JournalOffset at) const;
    bool fill(JournalOffset from, JournalOffset want);

    int fd_;
    JournalOffset size_;
    std::string buf_;
    JournalOffset start_ = 0;
    JournalOffset window_ = 2 * kLeast;
};

}  // namespace mivo::dictation::journal_parts
