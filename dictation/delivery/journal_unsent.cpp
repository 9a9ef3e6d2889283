// The answer of `dictation_unsent` written from the journal's index.
#include <optional>

#include "core/json/writer.hpp"
#include "core/runtime/time_format.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/journal_line.hpp"
#include "dictation/delivery/journal_time_texts.hpp"
#include "dictation/delivery/journal_tokens.hpp"

namespace mivo::dictation {

using namespace std::string_view_literals;
using namespace journal_parts;

// ---- sending ----

void JournalIndex::write_unsent(std::uint64_t now_ms, LineSource& lines, std::string& out) const {
    // Early clock values give a cutoff of 0, since the unsigned subtraction would otherwise wrap
    // to a huge time.
    const std::uint64_t cutoff_ms = now_ms > kSendDelayMs ? now_ms - kSendDelayMs : 0;
    TimeTexts times;
    std::optional<std::uint64_t> next_due;
    // The deletes are gathered aside because one pass fills both arrays, and out is in the middle
    // of the unsent one.
    std::string deletes;
    out.append("{\"unsent\":[");
    bool first = true;
    for (std::uint32_t r : tallies_) {
        const Record& t = records_[r];
        // A deleted dictation never reaches the unsent array. It is named in deletes unless its
        // unsent flag is set, in which case it appears in neither.
        if (t.deleted) {
            if (t.unsent) continue;
            if (!deletes.empty()) deletes.push_back(',');
            deletes.append("{\"id\":");
            json::append_string(deletes, id_of(t));
            deletes.append(",\"user\":");
            append_token(deletes, text_at(lines, t.s_user, "user"));
            deletes.push_back('}');
            continue;
        }
        if (t.s_user == kNowhere || t.done || is_empty_time(static_cast<std::uint8_t>(t.said_at_kind))) continue;
        char buf[24];
        const std::string_view said_at = t.said_at_kind == AtKind::canonical ? times(t.said_at) : time_text(t.said_at_kind, t.said_at, buf);
        // A dictation without a measured line is held back while its time is later than the
        // cutoff; one with a measured line goes out at once. Were the delay 5000 ms, then at 12000
        // the cutoff would be 7000, and a dictation said at 10000 would wait and be due at 15000.
        if (t.s_measured == kNowhere && time_less(AtKind::canonical, cutoff_ms, t.said_at_kind, t.said_at)) {
            const std::optional<std::uint64_t> when =
                t.said_at_kind == AtKind::canonical ? std::optional(t.said_at) : read_journal_time(said_at);
            // A time that can't be read still holds the dictation back here, but it adds nothing
            // to the next due time.
            if (when) {
                const std::uint64_t due = *when + kSendDelayMs;
                // The earliest due time wins, so a caller that waits for nextDueMs does not
                // overlook a dictation due sooner.
                if (!next_due || *next_due > due) next_due = due;
            }
            continue;
        }
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        json::append_string(out, id_of(t));
        out.append(",\"user\":");
        append_token(out, text_at(lines, t.s_user, "user"));
        out.append(",\"saidAt\":");
        json::append_string(out, said_at);
        out.append(",\"heard\":");
        append_token(out, text_at(lines, t.s_heard, t.s_heard_said ? "said" : "heard"));
        out.append(",\"pasted\":");
        append_token(out, text_at(lines, t.s_pasted, "text"));
        out.append(",\"language\":");
        append_token(out, text_at(lines, t.s_language, "language"));
        out.append(",\"ms\":");
        if (t.has_s_ms) append_u64(out, t.s_ms);
        else out.append("null");
        out.append(",\"audio\":");
        append_token(out, text_at(lines, t.s_audio, "audio"));
        if (t.s_measured != kNowhere) {
            // The four values below all come from this one line, and lines is not asked for
            // anything else until they are written, so the view stays good.
            const std::string_view line = lines.line_at(t.s_measured).line;
            out.append(",\"waitMs\":");
            if (auto v = unsigned_token(member_token(line, "waitMs"))) append_u64(out, *v);
            else out.append("null");
            for (const char* key : {"cleanup", "tripped", "outcome"}) {
                out.append(",\"");
                out.append(key);
                out.append("\":");
                // A member that is missing or is no string comes out as null, as string_token
                // gives an empty token for it.
                append_token(out, string_token(member_token(line, key)));
            }
        } else {
            // The same members are written as null, so each unsent entry has the same shape
            // whether or not it was measured.
            out.append(",\"waitMs\":null,\"cleanup\":null,\"tripped\":null,\"outcome\":null");
        }
        out.push_back('}');
    }
    out.append("],\"deletes\":[");
    out.append(deletes);
    out.append("],\"nextDueMs\":");
    if (next_due) append_u64(out, *next_due);
    else out.append("null");
    out.push_back('}');
}

}  // namespace mivo::dictation
