/*
 * Writes the dictation journal and puts two commands, dictation_settled and dictation_mark, into
 * the shell's registry. A settled dictation is checked first, then stored as an owner record
 * followed by a measured record with the same time; a mark is a single record. Both handlers share
 * one set of parts, which supplies the sink, clock, data folder and events, and the outcome goes
 * back through the responder.
 */
#include "app/dictation_journal_commands.hpp"

#include "dictation/delivery/deliver.hpp"
#include "dictation/engine/journal.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/time_format.hpp"

namespace mivo::app {
namespace {

// An unset clock falls back to the system clock, as an unset data folder does to data_dir() below.
Clock& clock_of(const JournalWrapperParts& p) { return p.clock ? *p.clock : system_clock(); }

Result<std::filesystem::path> folder_of(const JournalWrapperParts& p) {
    return p.data_folder ? p.data_folder() : data_dir();
}

// Decodes one UTF-8 character at s[i]; advances i. Invalid bytes decode as U+FFFD (not white space).
char32_t next_char(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length, 0 for a stray continuation byte or an impossible
    // lead. For 0xC2 0xA0 the length is 2, the lead leaves 0x02, and shifting it by six and adding
    // 0x20 gives U+00A0, a no-break space.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) {
            // Only the lead byte is skipped, so decoding resumes right after it and a valid
            // character that cut the sequence short is not swallowed.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

class JournalFile final : public DictationJournalSink {
public:
    Status append_owner(const std::filesystem::path& data, const records::OwnerRecord& record) override {
        return dictation::append_dictation_record_owner(data, record);
    }
    Status append_measured(const std::filesystem::path& data, const records::MeasuredRecord& record) override {
        return dictation::append_dictation_record_measured(data, record);
    }
    Status append_mark(const std::filesystem::path& data, const records::MarkRecord& record) override {
        return dictation::append_dictation_record_mark(data, record);
    }
};

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::string> kId{"id"}, kUser{"user"}, kKind{"kind"};
constexpr shell::Arg<records::Measured> kMeasured{"measured"};

}  // namespace

std::shared_ptr<DictationJournalSink> journal_file_sink() { return std::make_shared<JournalFile>(); }

bool blank_text(std::string_view s) {
    // next_char() moves i, so the loop has no step of its own. An empty text counts as blank; an
    // invalid byte decodes to U+FFFD and makes the text non-blank.
    for (std::size_t i = 0; i < s.size();)
        if (!unicode_space(next_char(s, i))) return false;
    return true;
}

Status journal_settled_dictation(const JournalWrapperParts& parts, std::string_view id, std::string_view user,
                         const records::Measured& measured, const OwnerFailed& owner_failed) {
    // The blank check comes first (Unicode white space); the record keeps the user as given.
    if (blank_text(user)) return fail("no account to own the dictation");
    // Checked before anything is written, so that a bad reason leaves no owner record behind.
    if (measured.reason && !records::is_failure_reason_word(*measured.reason))
        return fail("the failure reason is not a word of at most 32 lower-case letters, digits and hyphens");
    auto owner = records::owner_record(std::string(id), std::string(), std::string(user));
    if (!owner) return fail(owner.error());
    auto folder = folder_of(parts);
    if (!folder) return fail(folder.error());
    // Read once, so both records carry the same instant.
    std::string at = format_utc_ms(clock_of(parts).wall_ms());
    owner->at = at;
    // The owner record goes first: if it cannot be written, the callback hears of it and no
    // measured record follows. A failure of the measured record is only returned, with the owner
    // record already in place.
    if (auto st = parts.sink->append_owner(*folder, *owner); !st) {
        if (owner_failed) owner_failed(*folder, st.error());
        return st;
    }
    return parts.sink->append_measured(*folder, records::measured_record(std::string(id), at, measured));
}

Status dictation_mark(const JournalWrapperParts& parts, std::string_view id, std::string_view kind) {
    // The kind is read before the clock and folder, so an unknown word ends here with nothing
    // written.
    auto k = records::read_mark_kind(kind);
    if (!k) return fail(k.error());
    std::string at = format_utc_ms(clock_of(parts).wall_ms());
    auto folder = folder_of(parts);
    if (!folder) return fail(folder.error());
    return parts.sink->append_mark(*folder, records::MarkRecord{std::string(id), at, *k});
}

Status register_journal_wrappers(shell::CommandRegistry& registry, JournalWrapperParts parts) {
    // The handlers use the sink without asking whether it is set, so a missing one is refused
    // here.
    if (!parts.sink) return fail("no dictation journal to write to");
    auto shared = std::make_shared<JournalWrapperParts>(std::move(parts));
    auto answer = [](const shell::Responder& r, const Status& st) {
        if (st)
            r.ok(nullptr);
        else
            r.fail(st.error());
    };
    if (auto st = registry.add("dictation_settled",
                               [shared, answer](shell::App&, const shell::Args& a, const shell::Responder& r) {
                                   const std::string id = a[kId];
                                   // Capturing id by reference works because
                                   // journal_settled_dictation() calls this before it returns; the
                                   // callback must not be stored.
                                   auto unkept = [&id, shared](const std::filesystem::path& data, const std::string& why) {
                                       dictation::give_up_and_tell(
                                           [shared](std::string_view event, json::Value payload) {
                                               if (shared->emit) shared->emit(event, std::move(payload));
                                           },
                                           data, id, why);
                                   };
                                   answer(r, journal_settled_dictation(*shared, id, a[kUser], a[kMeasured], unkept));
                               });
        !st)
        return st;
    // Reached only once dictation_settled is registered; nothing here takes that one back if this
    // fails.
    return registry.add("dictation_mark", [shared, answer](shell::App&, const shell::Args& a, const shell::Responder& r) {
        answer(r, dictation_mark(*shared, a[kId], a[kKind]));
    });
}

}  // namespace mivo::app
