/*
 * Builds the parts of a dictation's journal records: ids, paths, app names, owners, marks and
 * measurements. The functions share no state and touch no file, so callers supply the time and the
 * random number. Refused input comes back as a failed Result, a missing owner name as an empty
 * optional.
 */
#include "core/records/dictation_journal.hpp"

#include <charconv>

namespace mivo::records {

namespace {

// An empty string counts as blank too; only ASCII whitespace is recognised.
bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

std::string delivery_history_id(std::uint64_t now_ms, std::uint16_t random) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[32];
    // A 64-bit time needs at most 16 hex digits, so the conversion always fits, and the whole id
    // takes at most 21 of the 32 bytes.
    char* end = std::to_chars(buf, buf + 20, now_ms, 16).ptr;
    *end++ = '-';
    // Highest nibble first, keeping leading zeros: 0xa7 gives 00a7.
    for (int shift = 12; shift >= 0; shift -= 4) *end++ = kHex[(random >> shift) & 0xf];
    return std::string(buf, end);
}

ForegroundApp foreground_app(const std::optional<std::string>& exe_file_name) {
    if (!exe_file_name) return {};
    std::string_view name = *exe_file_name;
    std::string_view app = name;
    // Only these two spellings are cut, so Tool.Exe keeps its ending in app.
    if (app.ends_with(".exe") || app.ends_with(".EXE")) app.remove_suffix(4);
    return ForegroundApp{std::string(app), std::string(name)};
}

std::string kept_audio_path(std::string_view history_id) {
    std::string path = "dictations/";
    path.append(history_id).append(".ogg");
    return path;
}

std::optional<std::string> named_owner(const std::optional<std::string>& name) {
    if (!name || is_blank(*name)) return std::nullopt;
    return name;
}

JournalOutcome journal_outcome(AfterOutcome outcome) {
    switch (outcome) {
        case AfterOutcome::Copied: return JournalOutcome::Copied;
        case AfterOutcome::CopyFailed: return JournalOutcome::CopyFailed;
        case AfterOutcome::Closed: break;
    }
    return JournalOutcome::Closed;
}

Result<OwnerRecord> owner_record(std::string id, std::string at, std::string user) {
    if (is_blank(user)) return fail("no account to own the dictation");
    return OwnerRecord{std::move(id), std::move(at), OwnerKind::Owner, std::move(user)};
}

Result<MarkKind> read_mark_kind(std::string_view kind) {
    // The match is exact and case-sensitive: "gone" is found, "Gone" fails.
    for (const auto& [value, name] : json::ChoiceNames<MarkKind>::values)
        if (name == kind) return value;
    return fail("not a mark: " + std::string(kind));
}

MeasuredRecord measured_record(std::string id, std::string at, const Measured& measured) {
    return MeasuredRecord{std::move(id),      std::move(at),      MeasuredKind::Measured, measured.wait_ms,
                          measured.cleanup, measured.tripped, measured.outcome, measured.reason};
}

// The measurement's reason is not carried over, as this entry has no member for it.
void UnsentEntry::set_measured(const Measured& m) {
    wait_ms = m.wait_ms;
    cleanup = m.cleanup;
    tripped = m.tripped;
    outcome = m.outcome;
}

}  // namespace mivo::records
