/*
 * Keeps the day's journal and brings the day back from disk after a restart. load_day_journal
 * drives the work: it reads the journal or rebuilds the day from the piece and meeting files, then
 * finishes what an earlier process left open, places closed meetings and writes the result back.
 * The order matters, since files must enter the plan before they are judged, and pieces must be
 * judged before the day is closed. DayState is shared by all of it, so the Days lock has to be
 * held throughout.
 */
#include "capture/allday/day_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/json/utf8.hpp"
#include "capture/allday/day_placement.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "capture/lastwords/path_text.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::allday {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

// Stays at 4294967295 instead of wrapping to 0, which would hand out the number of an early piece
// again.
std::uint32_t one_above(std::uint32_t index) { return index == kMaxIndex ? kMaxIndex : index + 1; }

// Dereferences day_folder, so callers check that it is set first.
fs::path journal_path(const DayState& days) { return *days.day_folder / data_names::kDayJournal; }

Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // Only a real read error fails here; an empty file gives empty text and is left to the parser.
    if (in.bad()) return fail("the file could not be read");
    return text.str();
}

// A piece entered from its file: started its length before its last write.
Piece piece_from_file(std::uint32_t index, const fs::path& path, const Clock& clock) {
    Piece p;
    p.index = index;
    p.started_at = piece_file_time(path, clock) - piece_length(path).value_or(0.0);
    p.rate = kPieceRate;
    // The verdict stays Writing so that finish_writing_pieces picks the piece up and judges it
    // like one the journal already knew.
    p.verdict = Verdict::Writing;
    return p;
}

// In the pieces folder any entry counts. In the meetings folder only a regular file does, so a
// leftover segments folder alone does not trigger a rebuild.
bool anything_on_disk(const DayState& days) {
    std::error_code ec;
    if (fs::directory_iterator it(day_pieces_dir(days), ec); !ec && it != fs::directory_iterator()) return true;
    fs::directory_iterator it(day_meetings_dir(days), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) return true;
    }
    return false;
}

// A folder that is missing or cannot be listed counts as 0, so a meeting without further pieces
// needs no special case.
std::size_t count_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t n = 0;
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++n;
    }
    return n;
}

// The closed meetings that lie placed in the meetings folder, in the folder's order.
std::vector<Meeting> meetings_from_disk(const DayState& days, const Clock& clock) {
    std::vector<Meeting> out;
    const fs::path dir = day_meetings_dir(days);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const fs::path& file = it->path();
        if (file.extension().native() != ".ogg") continue;
        const std::string stem = file.stem().native();
        // The stem becomes the meeting's id and ends up in JSON text, which must be valid UTF-8.
        if (!json::valid_utf8(stem)) continue;
        Meeting m;
        m.id = stem;
        const fs::path segments = dir / data_names::kSegments / stem;
        const std::size_t k = count_entries(segments);
        for (std::size_t i = 0; i <= k && i <= kMaxIndex; ++i) m.pieces.push_back(static_cast<std::uint32_t>(i));
        const double length = piece_length(file).value_or(0.0);
        // The start is worked out from the main file alone, the total below from all files. A main
        // file of 600 s last written at 10000 starts at 9400; one further segment of 300 s makes
        // the duration 900 s and leaves the start as it is.
        m.started_at = piece_file_time(file, clock) - length;
        double total = length;
        std::error_code seg_ec;
        fs::directory_iterator seg(segments, seg_ec);
        if (!seg_ec) {
            for (; seg != fs::directory_iterator(); seg.increment(seg_ec)) {
                if (seg_ec) break;
                total += piece_length(seg->path()).value_or(0.0);
            }
        }
        m.duration_sec = total;
        m.wall_sec = total;
        m.closed_by = std::string(closed_by::kKilled);
        m.placed = true;
        out.push_back(std::move(m));
    }
    return out;
}

// Replaces both plan and facts by what the files show, then writes the journal so that the next
// process finds one.
void rebuild_from_disk(DayState& days, const Clock& clock) {
    Plan plan;
    for (const auto& [index, path] : list_piece_files(day_pieces_dir(days))) plan.pieces.push_back(piece_from_file(index, path, clock));
    plan.closed = meetings_from_disk(days, clock);

    Facts day;
    double earliest = std::numeric_limits<double>::infinity();
    std::optional<std::uint32_t> highest;
    for (const Piece& p : plan.pieces) {
        // A NaN start is skipped. If no piece gives a usable start, earliest stays infinite and
        // the day starts now.
        if (!std::isnan(p.started_at)) earliest = std::min(earliest, p.started_at);
        highest = std::max(highest.value_or(0), p.index);
    }
    day.started_at = std::isfinite(earliest) ? earliest : unix_now_secs(clock);
    day.next_index = highest ? one_above(*highest) : 0;
    // Pieces on disk mark the day as running, which makes close_unfinished_day close it and gather
    // them into meetings.
    day.running = !plan.pieces.empty();
    days.plan = std::move(plan);
    days.day = std::move(day);
    write_day_journal(days);
}

enum class Presence { Present, Gone, Unknown };

// Whether a file is there: only "no such file" counts as gone; any other failure to look keeps it.
Presence presence_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // The type is tested before ec, because a missing file sets ec too and would otherwise count
    // as Unknown.
    if (st.type() == fs::file_type::not_found) return Presence::Gone;
    if (ec) return Presence::Unknown;
    return Presence::Present;
}

// Pieces already in the plan keep their journal entry; only numbers it lacks are added. next_index
// moves above each added one: with next_index 5, finding 7.ogg raises it to 8.
void take_in_unjournaled(DayState& days, const Clock& clock) {
    for (const auto& [index, path] : list_piece_files(day_pieces_dir(days))) {
        if (find_piece(days.plan, index)) continue;
        days.plan.pieces.push_back(piece_from_file(index, path, clock));
        days.day.next_index = std::max(days.day.next_index, one_above(index));
    }
}

void finish_writing_pieces(DayState& days, const DayEnv& env) {
    // The numbers are copied out first, because the loop below removes and changes entries of the
    // vector that is walked here.
    std::vector<std::uint32_t> writing;
    for (const Piece& p : days.plan.pieces)
        if (p.verdict == Verdict::Writing) writing.push_back(p.index);
    // Pieces taken in from the disk sit at the end of the plan whatever their number, so sorting
    // restores the order in which they were recorded.
    std::sort(writing.begin(), writing.end());
    const Clock& clock = env.the_clock();
    for (std::uint32_t index : writing) {
        const fs::path path = day_piece_path(days, index);
        const Presence there = presence_of(path);
        if (there == Presence::Gone) {
            forget_pieces(days.plan.pieces, {index});
            continue;
        }
        if (there == Presence::Unknown) continue;  // cannot look at it now: it stays to be judged later
        // Must come before the length is asked for, or a file without audio would be entered as
        // speech or as unreadable.
        if (piece_holds_no_audio(path)) {
            drop_piece_without_audio(days, index, path);
            continue;
        }
        // Nothing is scanned during recovery: a piece with a readable length is taken as speech,
        // so that no recording is lost as silence. The file's last write serves as its end.
        const std::optional<double> length = piece_length(path);
        const Verdict verdict = length ? Verdict::Speech : Verdict::Unreadable;
        plan_pieces(days.plan, index, piece_file_time(path, clock), length, verdict, [&] { return env.make_id(); });
    }
}

void close_unfinished_day(DayState& days, const DayEnv& env) {
    // An open meeting has to be closed even when the day itself is already marked as ended.
    if (!days.day.running && !days.plan.open) return;
    // The end is the recorded stop if there is one, else the latest end of a piece, else the day's
    // start. With pieces ending at 500 and 800 and no stop recorded, the day ends at 800.
    double end = days.day.started_at;
    if (days.day.stopped_at) {
        end = *days.day.stopped_at;
    } else {
        std::optional<double> latest;
        for (const Piece& p : days.plan.pieces)
            if (p.ended_at && (!latest || *p.ended_at > *latest)) latest = p.ended_at;
        if (latest) end = *latest;
    }
    // If end_day had already journaled why the day ended, that reason is kept; an absent one
    // matches neither comparison and stays killed.
    std::string_view reason = closed_by::kKilled;
    if (days.day.ended_by == ended_by::kLimit) reason = closed_by::kLimit;
    if (days.day.ended_by == ended_by::kPerson) reason = closed_by::kStop;
    plan_day(days.plan, reason, end, false, 0.0, [&] { return env.make_id(); });
    if (days.day.running) {
        days.day.running = false;
        if (!days.day.ended_by) days.day.ended_by = std::string(ended_by::kKilled);
        days.day.stopped_at = end;
    }
}

}  // namespace

Clock& DayEnv::the_clock() const { return clock ? *clock : system_clock(); }
std::string DayEnv::make_id() const { return new_id ? new_id() : new_meeting_id(); }

fs::path day_pieces_dir(const DayState& days) { return *days.day_folder / data_names::kPieces; }
fs::path day_meetings_dir(const DayState& days) { return *days.day_folder / data_names::kMeetings; }
fs::path day_piece_path(const DayState& days, std::uint32_t index) {
    return day_pieces_dir(days) / (std::to_string(index) + ".ogg");
}

std::optional<std::uint32_t> piece_number_of(const fs::path& name) {
    if (name.extension().native() != ".ogg") return std::nullopt;
    const fs::path file = name.filename();
    std::string_view stem = file.native();
    // The suffix is known to be the four characters of ".ogg" by now. A file named just ".ogg" has
    // no extension and was turned away above.
    stem.remove_suffix(4);
    if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps value below 2^32 before the next multiplication, so the
        // 64-bit number cannot overflow however long the name is. "+007" gives 7, while 4294967296
        // is refused.
        if (value > kMaxIndex) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::pair<std::uint32_t, fs::path>> list_piece_files(const fs::path& folder) {
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto n = piece_number_of(it->path().filename())) out.emplace_back(*n, it->path());
    }
    // Different names can give the same number, such as 7.ogg and 007.ogg; the stable sort leaves
    // those in the folder's order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

double unix_now_secs(const Clock& clock) {
    const std::int64_t ms = clock.wall_ms();
    return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
}

double piece_file_time(const fs::path& path, const Clock& clock) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return unix_now_secs(clock);
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const double secs = std::chrono::duration<double>(since_epoch).count();
    if (!(secs >= 0)) return unix_now_secs(clock);
    return secs;
}

std::optional<double> piece_length(const fs::path& path) { return codec::ogg_duration_or_none(path); }

// A true answer leads to the file being deleted, so doubt means false: a size that cannot be read,
// a file of 4096 bytes or more, or a small file that does not begin with "OggS" is kept.
bool piece_holds_no_audio(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return false;
    if (size == 0) return true;
    if (size >= kNoAudioPieceBytes) return false;
    char magic[4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, "OggS", sizeof magic) != 0) return false;
    const std::optional<double> length = piece_length(path);
    return !length || *length <= 0;
}

void drop_piece_without_audio(DayState& days, std::uint32_t index, const fs::path& path) {
    forget_pieces(days.plan.pieces, {index});
    std::error_code ec;
    fs::remove(path, ec);
}

void add_fault(DayState& days, std::string text) {
    if (days.day.faults.size() < kMaxFaults) days.day.faults.push_back(std::move(text));
}

bool write_day_journal(DayState& days) {
    if (!days.day_folder) return false;
    const std::string text = write_day_journal(Journal{days.day, days.plan});
    // Returns false so that each failing step can leave with a single return. Past the limit of 20
    // the text is dropped, but the write still reports failure.
    auto note = [&](std::string why) {
        if (days.unjournaled.size() < kMaxWriteFailures)
            days.unjournaled.push_back("the journal could not be written: " + std::move(why));
        return false;
    };
    std::error_code ec;
    // The folder must exist before the atomic write, which places its file inside it.
    make_private_folders(*days.day_folder, ec);
    if (ec) return note(ec.message());
    if (auto written = write_file_atomic(journal_path(days), text); !written) return note(written.error());
    ++days.journal_writes;
    return true;
}

void load_day_journal(DayState& days, const DayEnv& env) {
    if (!days.day_folder) return;
    const Clock& clock = env.the_clock();
    if (days.loaded) {
        // Later calls trust the state in memory and do not read the journal again; here it is
        // rewritten only when remove_held_pieces reports a change.
        place_closed_meetings(days);
        if (remove_held_pieces(days, clock)) write_day_journal(days);
        return;
    }
    days.loaded = true;
    const fs::path path = journal_path(days);
    const Presence journal = presence_of(path);
    // A folder with no journal and no recordings is simply a new one, and no empty journal is
    // written for it.
    if (journal == Presence::Gone && !anything_on_disk(days)) return;

    // A journal whose presence is Unknown is still read; if that fails, it takes the same path as
    // a damaged one.
    bool rebuild = journal == Presence::Gone;
    if (!rebuild) {
        auto text = read_whole(path);
        Result<Journal> read = text ? parse_json_text_journal(*text) : Result<Journal>(fail(text.error()));
        if (read) {
            days.day = std::move(read->day);
            days.plan = std::move(read->plan);
        } else {
            days.unjournaled.push_back("the journal could not be read (" + read.error() +
                                       ") — kept as day.json.bad, its pieces recovered from the disk");
            const std::int64_t ms = std::max<std::int64_t>(clock.wall_ms(), 0);
            std::error_code ec;
            // The rename comes before rebuild_from_disk, which writes a new day.json over the old
            // name. The time in the name keeps earlier bad journals from being replaced.
            fs::rename(path, *days.day_folder / ("day.json.bad-" + std::to_string(ms)), ec);
            rebuild = true;
        }
    }
    if (rebuild) rebuild_from_disk(days, clock);

    // With a capture attached, a piece marked Writing may really be in progress, so recovery
    // leaves it alone. Otherwise the three steps depend on each other: files are entered, then
    // judged, and only then can the day's end be taken from them.
    if (!days.capture_id) {
        take_in_unjournaled(days, clock);
        finish_writing_pieces(days, env);
        close_unfinished_day(days, env);
    }
    place_closed_meetings(days);
    remove_held_pieces(days, clock);
    write_day_journal(days);
}

}  // namespace mivo::allday
