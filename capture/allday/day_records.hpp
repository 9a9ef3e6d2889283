// The all-day journal "day.json": the day's run (Facts) and its plan of pieces and meetings. Times are
// seconds since the Unix epoch (not milliseconds); every member is always written. Optional members
// are none when missing, in the array form too.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::allday {

// What the speech scan made of a piece.
enum class Verdict { Writing, Speech, Silent, Unreadable };

}  // namespace mivo::allday

template <>
struct mivo::json::ChoiceNames<mivo::allday::Verdict> {
    static constexpr std::string_view name = "Verdict";
    static constexpr std::array<std::pair<mivo::allday::Verdict, std::string_view>, 4> values{
        {{mivo::allday::Verdict::Writing, "writing"},
         {mivo::allday::Verdict::Speech, "speech"},
         {mivo::allday::Verdict::Silent, "silent"},
         {mivo::allday::Verdict::Unreadable, "unreadable"}}};
};

namespace mivo::allday {

// Why a run ended ("endedBy") and why a meeting closed ("closedBy").
namespace ended_by {
inline constexpr std::string_view kPerson = "person", kLimit = "limit", kKilled = "killed";
}
namespace closed_by {
inline constexpr std::string_view kSilence = "silence", kRate = "rate", kMaxPieces = "max_pieces",
                                  kUnreadable = "unreadable", kNotes = "notes", kStop = "stop", kLimit = "limit",
                                  kKilled = "killed";
}

// What the day's halves lost so far, from the day's recording (at the day's end, as its run summary
// words it): each half's gaps ("1 holes 2.04s, worst 2042ms"), the seconds of silence filled in,
// the gaps' [start, length] on the day's time line (seconds from its start), how often a half went
// down and came back, and whether a half is down now.
struct HalvesLost {
    bool mic_down = false;
    bool sys_down = false;
    std::uint32_t halves_died = 0;
    std::uint32_t halves_back = 0;
    std::string mic_lost;
    std::string sys_lost;
    double lost_sec = 0;
    std::vector<std::array<double, 2>> gaps_at{};
    friend bool operator==(const HalvesLost&, const HalvesLost&) = default;
};
inline const auto& record_info(const HalvesLost*) {
    using namespace mivo::json;
    static const auto info = record<HalvesLost>(
        "HalvesLost", field("micDown", &HalvesLost::mic_down).or_default(false),
        field("sysDown", &HalvesLost::sys_down).or_default(false),
        field("halvesDied", &HalvesLost::halves_died).or_default(0u),
        field("halvesBack", &HalvesLost::halves_back).or_default(0u),
        field("micLost", &HalvesLost::mic_lost).or_default(std::string()),
        field("sysLost", &HalvesLost::sys_lost).or_default(std::string()),
        field("lostSec", &HalvesLost::lost_sec).or_default(0.0), field("gapsAt", &HalvesLost::gaps_at).or_default({}));
    return info;
}

struct Facts {
    double started_at = 0;
    bool running = false;
    std::optional<double> stopped_at;
    std::optional<std::string> ended_by;
    std::uint32_t next_index = 0;
    std::optional<double> limit_sec;
    std::vector<std::string> faults;  // at most 50, oldest first
    std::optional<HalvesLost> halves;  // none before the capture told of its halves
};
inline const auto& record_info(const Facts*) {
    using namespace mivo::json;
    static const auto info = record<Facts>(
        "Facts", field("startedAt", &Facts::started_at).or_default(0.0),
        field("running", &Facts::running).or_default(false), field("stoppedAt", &Facts::stopped_at).or_default(std::nullopt),
        field("endedBy", &Facts::ended_by).or_default(std::nullopt), field("nextIndex", &Facts::next_index).or_default(0u),
        field("limitSec", &Facts::limit_sec).or_default(std::nullopt), field("faults", &Facts::faults).or_default({}),
        field("halves", &Facts::halves).or_default(std::nullopt));
    return info;
}

struct Piece {
    std::uint32_t index = 0;
    double started_at = 0;
    std::optional<double> ended_at;
    std::optional<double> duration_sec;
    double rate = 48000.0;
    Verdict verdict = Verdict::Writing;
    std::optional<std::string> meeting;
};
inline const auto& record_info(const Piece*) {
    using namespace mivo::json;
    static const auto info = record<Piece>(
        "Piece", field("index", &Piece::index), field("startedAt", &Piece::started_at),
        field("endedAt", &Piece::ended_at).or_default(std::nullopt), field("durationSec", &Piece::duration_sec).or_default(std::nullopt), field("rate", &Piece::rate),
        field("verdict", &Piece::verdict), field("meeting", &Piece::meeting).or_default(std::nullopt));
    return info;
}

struct Meeting {
    std::string id;
    double started_at = 0;
    std::vector<std::uint32_t> pieces{};
    bool placed = false;
    double duration_sec = 0;
    double wall_sec = 0;
    std::optional<std::string> closed_by{};
    std::optional<double> closed_at{};
    std::optional<std::vector<std::array<double, 2>>> spans{};  // [startedAt, durationSec] per piece
};
inline const auto& record_info(const Meeting*) {
    using namespace mivo::json;
    static const auto info = record<Meeting>(
        "Meeting", field("id", &Meeting::id), field("startedAt", &Meeting::started_at),
        field("pieces", &Meeting::pieces), field("placed", &Meeting::placed).or_default(false),
        field("durationSec", &Meeting::duration_sec).or_default(0.0),
        field("wallSec", &Meeting::wall_sec).or_default(0.0), field("closedBy", &Meeting::closed_by).or_default(std::nullopt),
        field("closedAt", &Meeting::closed_at).or_default(std::nullopt), field("spans", &Meeting::spans).or_default(std::nullopt));
    return info;
}

struct Plan {
    std::vector<Piece> pieces;
    std::optional<Meeting> open;
    std::vector<Meeting> closed;
    std::optional<double> last_heard_at;
    double kept_sec = 0;
    double silent_sec = 0;
    std::uint32_t kept_pieces = 0;
    std::uint32_t silent_pieces = 0;
    std::uint32_t meetings_closed = 0;
};
inline const auto& record_info(const Plan*) {
    using namespace mivo::json;
    static const auto info = record<Plan>(
        "Plan", field("pieces", &Plan::pieces), field("open", &Plan::open).or_default(std::nullopt), field("closed", &Plan::closed),
        field("lastHeardAt", &Plan::last_heard_at).or_default(std::nullopt), field("keptSec", &Plan::kept_sec).or_default(0.0),
        field("silentSec", &Plan::silent_sec).or_default(0.0),
        field("keptPieces", &Plan::kept_pieces).or_default(0u),
        field("silentPieces", &Plan::silent_pieces).or_default(0u),
        field("meetingsClosed", &Plan::meetings_closed).or_default(0u));
    return info;
}

struct Journal {
    Facts day;
    Plan plan;
};
inline const auto& record_info(const Journal*) {
    using namespace mivo::json;
    static const auto info = record<Journal>("Journal", field("day", &Journal::day), field("plan", &Journal::plan));
    return info;
}

// Readers of one record from a text reader positioned before it (failure in the reader).
bool read_journal(json::TextReader& r, Journal& out);
bool read_facts(json::TextReader& r, Facts& out);
bool read_plan(json::TextReader& r, Plan& out);
bool read_piece(json::TextReader& r, Piece& out);
bool read_meeting(json::TextReader& r, Meeting& out);
// The whole text of "day.json": one journal and nothing but blanks after it.
Result<Journal> parse_json_text_journal(std::string_view text);

// Writers appending one record's compact text.
void write_facts(std::string& out, const Facts& facts);
void write_plan(std::string& out, const Plan& plan);
void write_piece(std::string& out, const Piece& piece);
void write_meeting(std::string& out, const Meeting& meeting);
std::string write_day_journal(const Journal& journal);

// A new meeting's id: a lowercase random (version 4) UUID, 8-4-4-4-12.
std::string new_meeting_id();

}  // namespace mivo::allday
