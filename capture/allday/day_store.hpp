// The day folder and its journal. The folder ("recordings/allday") holds "day.json" (the journal, one
// compact line), "pieces" (the capture's numbered piece files) and "meetings" (placed meetings, their
// further pieces under "segments/<id>"). The journal is written whole and atomically after every change
// and loaded once per process; the first load is also the recovery: a missing or unreadable journal is
// rebuilt from the files, pieces the journal missed are taken in, pieces left "writing" are finished,
// and a day that a dead process left running is closed as "killed".
//
// Every function here expects the caller to hold the Days lock, and does its file work under it.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/allday/day_plan.hpp"
#include "capture/allday/day_records.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::allday {

inline constexpr std::size_t kMaxFaults = 50;
inline constexpr std::size_t kMaxWriteFailures = 20;
inline constexpr double kDefaultLimitSec = 43200.0;

// A piece that the capture closed: what it reports, and what waits in the scan queue.
struct FinishedPiece {
    std::filesystem::path path;
    double duration_sec = 0;  // sample frames ÷ 48 000
    double ended_at = 0;      // Unix seconds when the capture closed it
    std::uint32_t index = 0;
};

// The capture's shared state as the day sees it: an opaque handle that the worker and the live view
// know how to read (the plugin supplies it).
struct CaptureFeed {
    virtual ~CaptureFeed() = default;
};

// The day in memory: the journal's content and what lives only in this process.
struct DayState {
    Facts day;
    Plan plan;
    std::optional<std::filesystem::path> day_folder;
    bool loaded = false;
    std::vector<std::string> unjournaled;
    std::optional<std::uint64_t> capture_id;
    std::shared_ptr<CaptureFeed> capture_shared;
    std::deque<FinishedPiece> scan_queue;
    bool judging = false;
    bool stopping = false;
    std::uint64_t journal_writes = 0;  // how many times "day.json" was written by this process
};

// What the day code needs of the world: the clock (wall time), and the maker of meeting ids.
struct DayEnv {
    Clock* clock = nullptr;  // system_clock() when null
    IdMaker new_id;          // new_meeting_id when empty
    Clock& the_clock() const;
    std::string make_id() const;
};

std::filesystem::path day_pieces_dir(const DayState& days);
std::filesystem::path day_meetings_dir(const DayState& days);
std::filesystem::path day_piece_path(const DayState& days, std::uint32_t index);

// The piece number named by a file name: "<digits>.ogg" (one leading "+" allowed, leading zeros
// allowed, at most 4294967295, the extension exactly "ogg").
std::optional<std::uint32_t> piece_number_of(const std::filesystem::path& name);

// The piece files of a folder as (number, path), ascending; empty when the folder cannot be listed.
std::vector<std::pair<std::uint32_t, std::filesystem::path>> list_piece_files(const std::filesystem::path& folder);

// The file's last-write time in Unix seconds; now when it cannot be read or lies before 1970.
double piece_file_time(const std::filesystem::path& path, const Clock& clock);

// The length of a piece file from its last Ogg page; nothing when it has none or cannot be read.
std::optional<double> piece_length(const std::filesystem::path& path);

// Whether a piece file holds no audio, as a program that ended before the piece's first audio page
// leaves it: an empty file, or an Ogg stream under 4096 bytes whose last page is at 0 s (or that has no
// whole page yet). Such a file is no piece: it is never judged or made into a meeting.
inline constexpr std::uint64_t kNoAudioPieceBytes = 4096;
bool piece_holds_no_audio(const std::filesystem::path& path);

// Drops a piece that holds no audio: out of the plan, its file removed. Whatever meeting is open
// stays open, to be closed as it would have been without it.
void drop_piece_without_audio(DayState& days, std::uint32_t index, const std::filesystem::path& path);

// Unix seconds of the clock's wall time (0 before 1970).
double unix_now_secs(const Clock& clock);

// Appends a fault while fewer than 50 are listed.
void add_fault(DayState& days, std::string text);

// Writes the journal; true when "day.json" now holds it. A failure is noted in `unjournaled`.
bool write_day_journal(DayState& days);

// Brings the state up to date with the disk (the full load once per process, then only placement
// and the removal of old held pieces).
void load_day_journal(DayState& days, const DayEnv& env);

}  // namespace mivo::allday
