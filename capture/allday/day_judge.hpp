// Intake and judging of the day's pieces. Intake moves the capture's news (closed pieces, problem
// texts, the piece being written) into the journal and the scan queue; the judge has each queued
// piece scanned by the speech-scan child, turns the answer into a verdict and hands it to the plan;
// the sweep at the end of the day scans every piece still "writing".
//
// The Days lock is never held during a scan: pieces are taken and verdicts stored under it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/allday/day_store.hpp"
#include "core/records/scanned.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::allday {

inline constexpr int kSpeechScore = 20;
inline constexpr double kShortPieceSec = 2.0;

// Scans one piece file; nothing when no answer came (the child could not start, crashed, timed out or
// printed nothing readable).
class PieceScanner {
public:
    virtual ~PieceScanner() = default;
    virtual std::optional<records::Scanned> scan(const std::filesystem::path& piece) = 0;
    // Whether a person waits for the scans (the end of a day): they then run at once rather than
    // as background work, the one under way included.
    virtual void set_person_waits(bool waits) { (void)waits; }
};

// What the capture has to report since the last intake (read under the capture's lock by the caller).
struct CaptureNews {
    bool poisoned = false;    // the capture's lock was poisoned: nothing is taken
    bool has_writer = false;  // the capture writes numbered pieces
    std::vector<FinishedPiece> finished;
    std::vector<std::string> problems;
    std::uint32_t current = 0;  // the piece being written now
    std::optional<HalvesLost> halves;  // what the halves lost so far (the final figures after the stop)
};

// The managed state of all-day capture: one lock over the whole day.
struct Days {
    Guarded<DayState> state;
    DayEnv env;
    std::shared_ptr<PieceScanner> scanner;

    auto lock() { return state.lock_or_fault("day"); }
};

// The verdict of a scan answer (no answer counts as speech).
Verdict verdict_of(const std::optional<records::Scanned>& answer);

// Takes the capture's news into the day; writes the journal. Called without the Days lock.
void take_capture_news(Days& days, const CaptureNews& news);

// Judges the queued pieces one by one until the queue is empty. Called without the Days lock.
void judge_queued_pieces(Days& days);

// Waits (polling every 50 ms on the clock) until no judge thread runs.
void wait_for_judge(Days& days);

// The plan's pieces still "writing", as (number, path), in plan order.
std::vector<std::pair<std::uint32_t, std::filesystem::path>> list_unjudged_pieces(const DayState& days);

// Scans every piece still "writing", in ascending number. Called without the Days lock.
void scan_new_pieces(Days& days);

// Clears `judging` (the end of a judge thread's body).
void day_scan_finished(Days& days);

}  // namespace mivo::allday
