// The application's side of a speech scan: runs "<program> --mivo-scan <piece>" as a child, in the
// background unless a person waits for it, waits at most 180 s (asking every 100 ms whether it has
// ended) and reads its Scanned line.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/scanned.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::capture {

struct ScanChildSettings {
    std::filesystem::path program;  // empty: the running program's own file
    std::chrono::nanoseconds limit = std::chrono::seconds(180);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
    // Read at the start and at every poll: once it says a person waits for the answer, the child runs
    // at this program's own priority, and a child already lowered to the background is ended and the
    // piece scanned again by one that is not (a lowered child cannot be raised again). None: always
    // background work.
    const std::atomic<bool>* person_waits = nullptr;
};

// The answer in a child's whole standard output: the first line whose first byte is "{", read as a
// Scanned record; nothing when there is no such line or it does not read.
std::optional<records::Scanned> read_scan_answer(std::string_view output);

// Scans one piece in a child process. Absent on every failure (no program, no start, a child that
// ends without a readable line, or one still running after the limit, which is then killed).
// Blocks the calling thread; sleeps go through `clock`.
std::optional<records::Scanned> scan_piece_in_child(const std::string& piece, Clock& clock,
                                                    const ScanChildSettings& settings = {});

}  // namespace mivo::capture
