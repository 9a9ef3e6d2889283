#include "dictation/delivery/history_ahead.hpp"

#include <string>

#include "core/runtime/log.hpp"
#include "dictation/delivery/journal_folds.hpp"

namespace mivo::dictation {

Status read_history_now(const std::filesystem::path& data) {
    return with_current_index(data, false, [&](JournalIndex& index, LineSource& lines) {
        // A window of none: the order, the kept audio and the forgotten dictations' files are seen
        // to as for any listing, and only the count is written.
        std::string none;
        index.write_listing(data, lines, none, 0);
    });
}

bool read_history_ahead(BlockingPool& pool, std::filesystem::path data) {
    return pool.submit([data = std::move(data)] {
        if (auto read = read_history_now(data); !read)
            log_warning("dictation", "the dictation history could not be read ahead: " + read.error());
    });
}

}  // namespace mivo::dictation
