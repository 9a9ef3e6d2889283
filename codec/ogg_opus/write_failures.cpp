/*
 * Counts failed writes and keeps the latest failure's text, from which disk_full is judged by an
 * exact match with the system's ENOSPC and EDQUOT texts.
 */
#include "codec/ogg_opus/write_failures.hpp"

#include <cerrno>

#include "codec/ogg_opus/file_handle.hpp"

namespace mivo::codec {

Status WriteFailures::tally(Status status) {
    if (!status) {
        ++count;
        last = status.error();
        disk_full = write_failure_says_no_room(last);
    }
    return status;
}

void WriteFailures::carry(const WriteFailures& earlier) {
    if (earlier.count == 0) return;
    count += earlier.count;
    // Text and flag are taken together, so disk_full keeps describing the failure whose text
    // `last` holds.
    if (last.empty()) {
        last = earlier.last;
        disk_full = earlier.disk_full;
    }
}

bool write_failure_says_no_room(const std::string& text) {
    return text == io_error_text(ENOSPC) || text == io_error_text(EDQUOT);
}

}  // namespace mivo::codec
