#include "core/records/dictation_events.hpp"

#include <charconv>

namespace mivo::records {

std::string history_id(std::uint64_t release_ms, std::uint64_t dictation_id) {
    char buf[48];
    // At most 16 hex digits, two separator characters and 20 decimal digits, 38 in all, so the
    // 48-byte buffer cannot run out.
    char* end = std::to_chars(buf, buf + 20, release_ms, 16).ptr;
    *end++ = '-';
    *end++ = 'd';
    end = std::to_chars(end, buf + sizeof buf, dictation_id).ptr;
    return std::string(buf, end);
}

}  // namespace mivo::records
