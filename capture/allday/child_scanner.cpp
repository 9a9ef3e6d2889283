/*
 * Hands one piece to a child process for its speech scan and returns the answer unchanged, logging
 * a warning when there is none.
 */
#include "capture/allday/child_scanner.hpp"

#include "core/runtime/log.hpp"

namespace mivo::allday {

std::optional<records::Scanned> ChildScanner::scan(const std::filesystem::path& piece) {
    auto answer = capture::scan_piece_in_child(piece.string(), clock_, settings_);
    if (!answer)
        log_warning("scan", "the speech scan of piece " + piece.filename().string() +
             " gave no answer (not started, crashed, out of time or nothing readable); it counts as speech");
    return answer;
}

}  // namespace mivo::allday
