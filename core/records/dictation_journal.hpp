// Records of the dictation journal "dictations.jsonl": one compact JSON object per line, each saying
// one thing about one dictation, and the entries that the history commands answer with.
//
// Every record starts with `id` (the history id) and `at` (a 24-character UTC text made by
// mivo::format_utc_ms: the release time in said, heard and kept records, else the time of writing).
// The journal file itself (its lock, appending, reading, rewriting) belongs to dictation delivery.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.hpp"
#include "core/records/delivery_measure.hpp"
#include "core/records/dictation_events.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

// The history id that `dictation_deliver` makes when the call gave none: the time in lowercase hex,
// "-", and a random 16-bit number as four lowercase hex digits ("18bcfe56800-00a7").
std::string delivery_history_id(std::uint64_t now_ms, std::uint16_t random);

// ---- said ----
struct SaidRecord {
    std::string id;
    std::string at;  // release time
    std::string said;
    std::string text;
    std::string language;
    std::optional<std::string> app;     // executable's file name without a trailing ".exe"/".EXE"
    std::optional<std::string> bundle;  // the executable's file name, ending included
};

// The foreground program as the said record names it; both absent when no window is in front.
struct ForegroundApp {
    std::optional<std::string> app;
    std::optional<std::string> bundle;
};
ForegroundApp foreground_app(const std::optional<std::string>& exe_file_name);

// ---- heard ----
struct HeardRecord {
    std::string id;
    std::string at;  // release time
    std::string heard;
    std::string language;
};

// ---- kept ----
struct KeptRecord {
    std::string id;
    std::string at;  // release time
    std::string audio;
    std::uint64_t ms = 0;
    std::optional<std::string> user;  // key left out when absent
};

// "dictations/" + history id + ".ogg", relative to the data folder.
std::string kept_audio_path(std::string_view history_id);
// Length in milliseconds of kept audio holding `samples` samples at 16 kHz (samples × 1000 / 16 000).
constexpr std::uint64_t kept_ms(std::uint64_t samples) { return samples / 16; }
// The account last named by `dictation_set_owner`; a blank name counts as none.
std::optional<std::string> named_owner(const std::optional<std::string>& name);

// ---- outcome ----
enum class JournalOutcome { FieldPaste, ProvedPaste, None, NotAllowed, Pasted, Card, Copied, CopyFailed, Closed };
JournalOutcome journal_outcome(AfterOutcome outcome);

struct OutcomeRecord {
    std::string id;
    std::string at;
    JournalOutcome outcome = JournalOutcome::None;
    std::optional<std::string> why;  // key left out when absent
};

// ---- owner ----
enum class OwnerKind { Owner };

struct OwnerRecord {
    std::string id;
    std::string at;
    OwnerKind kind = OwnerKind::Owner;
    std::string user;
};

// The owner record that `dictation_settled` appends; a blank user fails with
// "no account to own the dictation".
Result<OwnerRecord> owner_record(std::string id, std::string at, std::string user);

// ---- mark ----
enum class MarkKind { Gone, Unsent, Refused, Uploaded };

struct MarkRecord {
    std::string id;
    std::string at;
    MarkKind kind = MarkKind::Gone;
};

// The argument "kind" of `dictation_mark`: anything but the four words fails with "not a mark: " + kind.
Result<MarkKind> read_mark_kind(std::string_view kind);

// ---- measured ----
enum class MeasuredKind { Measured };

struct MeasuredRecord {
    std::string id;
    std::string at;
    MeasuredKind kind = MeasuredKind::Measured;
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> cleanup;
    std::optional<std::string> tripped;
    std::optional<std::string> outcome;
    std::optional<std::string> reason;  // key left out when absent
};
MeasuredRecord measured_record(std::string id, std::string at, const Measured& measured);

// ---- history answers ----
struct HistoryEntry {
    std::string id;
    std::string at;
    std::optional<std::string> text;
    std::optional<std::string> heard;
    std::optional<std::string> language;
    std::optional<std::string> app;
    std::optional<std::uint64_t> ms;
    bool audio = false;
    std::optional<std::string> reason;  // why it gave no text; key left out when absent
};

struct UnsentEntry {
    std::string id;
    std::string user;
    std::string said_at;
    std::optional<std::string> heard;
    std::optional<std::string> pasted;
    std::optional<std::string> language;
    std::optional<std::uint64_t> ms;
    std::optional<std::string> audio;
    // The dictation's `Measured` members, at the top level of the entry.
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> cleanup;
    std::optional<std::string> tripped;
    std::optional<std::string> outcome;

    void set_measured(const Measured& m);
};

struct DeleteEntry {
    std::string id;
    std::optional<std::string> user;
};

// ---- appending ----
// One journal line: the record's compact text and a line feed, with the record's id for the
// journal's own bookkeeping.
struct JournalLine {
    std::string text;
    std::string id;
};

template <class R>
JournalLine journal_line(const R& record) {
    JournalLine line{json::write(record), record.id};
    line.text.push_back('\n');
    return line;
}

// ---- declarations ----
inline const auto& record_info(const SaidRecord*) {
    using namespace mivo::json;
    static const auto info =
        record<SaidRecord>("SaidRecord", field("id", &SaidRecord::id), field("at", &SaidRecord::at),
                           field("said", &SaidRecord::said), field("text", &SaidRecord::text),
                           field("language", &SaidRecord::language), field("app", &SaidRecord::app),
                           field("bundle", &SaidRecord::bundle));
    return info;
}

inline const auto& record_info(const HeardRecord*) {
    using namespace mivo::json;
    static const auto info =
        record<HeardRecord>("HeardRecord", field("id", &HeardRecord::id), field("at", &HeardRecord::at),
                            field("heard", &HeardRecord::heard), field("language", &HeardRecord::language));
    return info;
}

inline const auto& record_info(const KeptRecord*) {
    using namespace mivo::json;
    static const auto info =
        record<KeptRecord>("KeptRecord", field("id", &KeptRecord::id), field("at", &KeptRecord::at),
                           field("audio", &KeptRecord::audio), field("ms", &KeptRecord::ms),
                           field("user", &KeptRecord::user).skip_if_absent());
    return info;
}

inline const auto& record_info(const OutcomeRecord*) {
    using namespace mivo::json;
    static const auto info =
        record<OutcomeRecord>("OutcomeRecord", field("id", &OutcomeRecord::id), field("at", &OutcomeRecord::at),
                              field("outcome", &OutcomeRecord::outcome),
                              field("why", &OutcomeRecord::why).skip_if_absent());
    return info;
}

inline const auto& record_info(const OwnerRecord*) {
    using namespace mivo::json;
    static const auto info =
        record<OwnerRecord>("OwnerRecord", field("id", &OwnerRecord::id), field("at", &OwnerRecord::at),
                            field("kind", &OwnerRecord::kind), field("user", &OwnerRecord::user));
    return info;
}

inline const auto& record_info(const MarkRecord*) {
    using namespace mivo::json;
    static const auto info = record<MarkRecord>("MarkRecord", field("id", &MarkRecord::id),
                                                field("at", &MarkRecord::at), field("kind", &MarkRecord::kind));
    return info;
}

inline const auto& record_info(const MeasuredRecord*) {
    using namespace mivo::json;
    static const auto info = record<MeasuredRecord>(
        "MeasuredRecord", field("id", &MeasuredRecord::id), field("at", &MeasuredRecord::at),
        field("kind", &MeasuredRecord::kind), field("waitMs", &MeasuredRecord::wait_ms),
        field("cleanup", &MeasuredRecord::cleanup), field("tripped", &MeasuredRecord::tripped),
        field("outcome", &MeasuredRecord::outcome), field("reason", &MeasuredRecord::reason).skip_if_absent());
    return info;
}

inline const auto& record_info(const HistoryEntry*) {
    using namespace mivo::json;
    static const auto info = record<HistoryEntry>(
        "HistoryEntry", field("id", &HistoryEntry::id), field("at", &HistoryEntry::at),
        field("text", &HistoryEntry::text), field("heard", &HistoryEntry::heard),
        field("language", &HistoryEntry::language), field("app", &HistoryEntry::app), field("ms", &HistoryEntry::ms),
        field("audio", &HistoryEntry::audio), field("reason", &HistoryEntry::reason).skip_if_absent());
    return info;
}

inline const auto& record_info(const UnsentEntry*) {
    using namespace mivo::json;
    static const auto info = record<UnsentEntry>(
        "UnsentEntry", field("id", &UnsentEntry::id), field("user", &UnsentEntry::user),
        field("saidAt", &UnsentEntry::said_at), field("heard", &UnsentEntry::heard),
        field("pasted", &UnsentEntry::pasted), field("language", &UnsentEntry::language),
        field("ms", &UnsentEntry::ms), field("audio", &UnsentEntry::audio), field("waitMs", &UnsentEntry::wait_ms),
        field("cleanup", &UnsentEntry::cleanup), field("tripped", &UnsentEntry::tripped),
        field("outcome", &UnsentEntry::outcome));
    return info;
}

inline const auto& record_info(const DeleteEntry*) {
    using namespace mivo::json;
    static const auto info =
        record<DeleteEntry>("DeleteEntry", field("id", &DeleteEntry::id), field("user", &DeleteEntry::user));
    return info;
}

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::JournalOutcome> {
    using E = mivo::records::JournalOutcome;
    static constexpr std::string_view name = "JournalOutcome";
    static constexpr std::array<std::pair<E, std::string_view>, 9> values{{{E::FieldPaste, "field_paste"},
                                                                           {E::ProvedPaste, "proved_paste"},
                                                                           {E::None, "none"},
                                                                           {E::NotAllowed, "not_allowed"},
                                                                           {E::Pasted, "pasted"},
                                                                           {E::Card, "card"},
                                                                           {E::Copied, "copied"},
                                                                           {E::CopyFailed, "copy-failed"},
                                                                           {E::Closed, "closed"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::OwnerKind> {
    using E = mivo::records::OwnerKind;
    static constexpr std::string_view name = "OwnerKind";
    static constexpr std::array<std::pair<E, std::string_view>, 1> values{{{E::Owner, "owner"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::MarkKind> {
    using E = mivo::records::MarkKind;
    static constexpr std::string_view name = "MarkKind";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{
        {{E::Gone, "gone"}, {E::Unsent, "unsent"}, {E::Refused, "refused"}, {E::Uploaded, "uploaded"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::MeasuredKind> {
    using E = mivo::records::MeasuredKind;
    static constexpr std::string_view name = "MeasuredKind";
    static constexpr std::array<std::pair<E, std::string_view>, 1> values{{{E::Measured, "measured"}}};
};
