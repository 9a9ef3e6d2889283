// The record of a stream's failed writes: how many, the latest text, and whether it said the disk has
// no room, so that a caller which discards a failure can still report it in a status or a summary.
#pragma once
#include <cstdint>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::codec {

struct WriteFailures {
    std::uint64_t count = 0;
    std::string last;        // the system's text of the latest failure
    bool disk_full = false;  // that failure said the disk (or the person's quota) has no room

    // Counts a failed status (its text becomes the latest) and hands it back unchanged.
    Status tally(Status status);
    // Adds the record of the stream this one follows (all-day pieces), so one record covers the
    // whole recording; the latest text stays this one's when it has one.
    void carry(const WriteFailures& earlier);
};

// Whether a write failure's text is the system's for a disk (or a quota) without room.
bool write_failure_says_no_room(const std::string& text);

}  // namespace mivo::codec
