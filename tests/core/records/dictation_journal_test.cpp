/*
 * Pins the exact JSON text and member order of the records written about a dictation, along with
 * the helpers that prepare their values. Cases build a record, often from the shared kId and kAt,
 * turn it into text with write and compare the whole string, so a renamed key, a changed order or
 * a null that appears or vanishes fails a test. Absent values are handled in two ways, depending
 * on the record: some write null, others leave the member out. The two shared strings are
 * constant, so the tests can run in any order.
 */
#include "core/records/dictation_journal.hpp"
#include "core/runtime/time_format.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;
using mivo::json::write;

namespace {
// Gives "18bcfe56800-d7": 1700000000000 is 18bcfe56800 in hexadecimal, and the 7 becomes "d7" with
// no zeros added, unlike the four digits of delivery_history_id.
const std::string kId = history_id(1700000000000, 7);
const std::string kAt = mivo::format_utc_ms(std::uint64_t{1700000000123});
}  // namespace

TEST(DictationJournal, AtIsTheTwentyFourCharacterUtcText) {
    EXPECT_EQ(kAt, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(kAt.size(), 24u);
}

TEST(DictationJournal, DeliveryHistoryIdPadsTheRandomPart) {
    // The second part is lowercase hexadecimal filled up with zeros to four digits, so 0xa7 gives
    // "00a7" while 0xffff already fills it. The time part is not padded: 0 stays a single "0".
    EXPECT_EQ(delivery_history_id(1700000000000, 0xa7), "18bcfe56800-00a7");
    EXPECT_EQ(delivery_history_id(1700000000000, 0xffff), "18bcfe56800-ffff");
    EXPECT_EQ(delivery_history_id(0, 0), "0-0000");
}

TEST(DictationJournal, SaidRecordNamesTheForegroundApp) {
    struct Case {
        std::optional<std::string> exe;
        std::optional<std::string> app;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"WINWORD.EXE", "WINWORD"},
        {"slack.exe", "slack"},
        {"Code.Exe", "Code.Exe"},  // only ".exe" and ".EXE" are taken off
        {"firefox", "firefox"},
        {".exe", ""},
    };
    for (const auto& c : cases) {
        // bundle keeps the executable name untouched and app is the same name without its ending.
        // For ".exe" that leaves an empty app, which is still a value and differs from the absent
        // one in the first row.
        ForegroundApp fg = foreground_app(c.exe);
        EXPECT_EQ(fg.app, c.app);
        EXPECT_EQ(fg.bundle, c.exe);
    }
    ForegroundApp none = foreground_app(std::nullopt);
    SaidRecord said{kId, kAt, "hello wrld", "hello world", "en", none.app, none.bundle};
    EXPECT_EQ(write(said), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","said":"hello wrld",)"
                           R"("text":"hello world","language":"en","app":null,"bundle":null})");
    ForegroundApp word = foreground_app("WINWORD.EXE");
    said.app = word.app;
    said.bundle = word.bundle;
    EXPECT_EQ(write(said), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","said":"hello wrld",)"
                           R"("text":"hello world","language":"en","app":"WINWORD","bundle":"WINWORD.EXE"})");
}

TEST(DictationJournal, HeardRecord) {
    EXPECT_EQ(write(HeardRecord{kId, kAt, "hello", "de"}),
              R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","heard":"hello","language":"de"})");
}

TEST(DictationJournal, KeptRecordWithoutOwnerEndsWithMs) {
    // 24000 / 16 gives the 1500 ms expected below. A name made of just a space and a tab counts as
    // no owner, and the record then drops the user member instead of writing null.
    KeptRecord kept{kId, kAt, kept_audio_path(kId), kept_ms(24000), named_owner(std::string(" \t"))};
    EXPECT_EQ(write(kept), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z",)"
                           R"("audio":"dictations/18bcfe56800-d7.ogg","ms":1500})");
    kept.user = named_owner(std::string("ana@example.com"));
    EXPECT_EQ(write(kept), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z",)"
                           R"("audio":"dictations/18bcfe56800-d7.ogg","ms":1500,"user":"ana@example.com"})");
    // The division rounds down, so 15 gives 0 and it takes 16 to reach the first millisecond.
    EXPECT_EQ(kept_ms(15), 0u);
    EXPECT_EQ(kept_ms(16000), 1000u);
    EXPECT_EQ(kept_ms(~std::uint64_t{0}), ~std::uint64_t{0} / 16);  // no overflow on the way
    EXPECT_FALSE(named_owner(std::nullopt));
    EXPECT_FALSE(named_owner(std::string("")));
}

TEST(DictationJournal, OutcomeRecordLeavesWhyOutWhenAbsent) {
    EXPECT_EQ(write(OutcomeRecord{kId, kAt, journal_outcome(AfterOutcome::Closed), std::nullopt}),
              R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","outcome":"closed"})");
    EXPECT_EQ(write(OutcomeRecord{kId, kAt, JournalOutcome::None, "nothing has the focus"}),
              R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","outcome":"none",)"
              R"("why":"nothing has the focus"})");
    // "copy-failed" is spelled with a hyphen while "field_paste" and its like use underscores, so
    // the words cannot be derived from the enumerators by one rule; each is pinned here.
    const std::pair<JournalOutcome, const char*> words[] = {
        {JournalOutcome::FieldPaste, "field_paste"}, {JournalOutcome::ProvedPaste, "proved_paste"},
        {JournalOutcome::NotAllowed, "not_allowed"}, {JournalOutcome::Pasted, "pasted"},
        {JournalOutcome::Card, "card"},             {journal_outcome(AfterOutcome::Copied), "copied"},
        {journal_outcome(AfterOutcome::CopyFailed), "copy-failed"}};
    for (const auto& [outcome, word] : words)
        EXPECT_EQ(write(OutcomeRecord{"i", "t", outcome, std::nullopt}),
                  std::string(R"({"id":"i","at":"t","outcome":")") + word + "\"}");
}

TEST(DictationJournal, OwnerRecordRefusesABlankAccount) {
    auto owner = owner_record(kId, kAt, "ana@example.com");
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(write(*owner), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","kind":"owner",)"
                             R"("user":"ana@example.com"})");
    // A blank account is an error and not a record without a user, which is how a kept record
    // treats the same input.
    for (const char* blank : {"", " ", "\t\n "}) {
        auto refused = owner_record(kId, kAt, blank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "no account to own the dictation");
    }
}

TEST(DictationJournal, MarkKinds) {
    const std::pair<const char*, MarkKind> kinds[] = {
        {"gone", MarkKind::Gone}, {"unsent", MarkKind::Unsent}, {"refused", MarkKind::Refused},
        {"uploaded", MarkKind::Uploaded}};
    for (const auto& [word, kind] : kinds) {
        auto read = read_mark_kind(word);
        ASSERT_TRUE(read) << word;
        EXPECT_EQ(*read, kind);
        // The word that read_mark_kind accepts is also the word that write puts out, so a mark
        // survives being written and read back.
        EXPECT_EQ(write(MarkRecord{"i", "t", kind}), std::string(R"({"id":"i","at":"t","kind":")") + word + "\"}");
    }
    // Matching is exact, case included. "owner" and "measured" do occur as kinds in the journal,
    // but they belong to records of their own and must not be read as marks.
    for (const char* bad : {"deleted", "Gone", "", "owner", "measured"}) {
        auto read = read_mark_kind(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error(), std::string("not a mark: ") + bad);
    }
}

TEST(DictationJournal, MeasuredRecordFlattensTheMeasurement) {
    // The members of the measurement stand beside id and at, not in a nested object, and an empty
    // measurement still writes its four members as null.
    EXPECT_EQ(write(measured_record(kId, kAt, Measured{})),
              R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","kind":"measured",)"
              R"("waitMs":null,"cleanup":null,"tripped":null,"outcome":null})");
    // A wait of 0 is a measured value and is written as 0, not null. The cleanup text keeps its
    // surrounding spaces, so nothing is trimmed on the way.
    EXPECT_EQ(write(measured_record("i", "t", Measured{0, " Light ", "x", "sent", std::nullopt})),
              R"({"id":"i","at":"t","kind":"measured","waitMs":0,"cleanup":" Light ","tripped":"x","outcome":"sent"})");
}

TEST(DictationJournal, JournalLineEndsWithLineFeedAndKeepsTheId) {
    // The text holds a real line feed, while the raw string below expects a backslash followed by
    // n. One record per line depends on that escaping.
    JournalLine line = journal_line(HeardRecord{kId, kAt, "a\nb", "en"});
    EXPECT_EQ(line.text, R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","heard":"a\nb","language":"en"})"
                         "\n");
    EXPECT_EQ(line.id, kId);
    // Exactly one line: the record's own line feeds are escaped.
    EXPECT_EQ(std::count(line.text.begin(), line.text.end(), '\n'), 1);
}

TEST(DictationJournal, HistoryEntries) {
    // Seven members are absent here but just five nulls are written: audio is a plain false, and
    // the last optional has no key in the output while it is empty.
    HistoryEntry e{kId, kAt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    EXPECT_EQ(write(e), R"({"id":"18bcfe56800-d7","at":"2023-11-14T22:13:20.123Z","text":null,"heard":null,)"
                        R"("language":null,"app":null,"ms":null,"audio":false})");
    e = HistoryEntry{"i", "t", "Hello.", "hello", "en", "slack", 1500, true, std::nullopt};
    EXPECT_EQ(write(e),
              R"({"id":"i","at":"t","text":"Hello.","heard":"hello","language":"en","app":"slack","ms":1500,"audio":true})");
}

TEST(DictationJournal, UnsentAndDeleteEntries) {
    UnsentEntry u;
    u.id = "i";
    u.user = "ana";
    u.said_at = "t";
    EXPECT_EQ(write(u), R"({"id":"i","user":"ana","saidAt":"t","heard":null,"pasted":null,"language":null,)"
                        R"("ms":null,"audio":null,"waitMs":null,"cleanup":null,"tripped":null,"outcome":null})");
    u.heard = "h";
    u.pasted = "p";
    u.language = "en";
    u.ms = 10;
    u.audio = kept_audio_path("i");
    // Copies the measurement into the entry's own members, so waitMs, cleanup, tripped and outcome
    // turn from null into values, except tripped, which was given none.
    u.set_measured(Measured{250, "c", std::nullopt, "o", std::nullopt});
    EXPECT_EQ(write(u), R"({"id":"i","user":"ana","saidAt":"t","heard":"h","pasted":"p","language":"en",)"
                        R"("ms":10,"audio":"dictations/i.ogg","waitMs":250,"cleanup":"c","tripped":null,"outcome":"o"})");
    // An absent user is written as null here, whereas a kept record leaves it out.
    EXPECT_EQ(write(DeleteEntry{"i", std::nullopt}), R"({"id":"i","user":null})");
    EXPECT_EQ(write(DeleteEntry{"i", "ana"}), R"({"id":"i","user":"ana"})");
}
