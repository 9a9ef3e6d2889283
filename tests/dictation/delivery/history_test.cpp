// The history folded from the journal: listing, kept audio, forgetting, and the reading for sending.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/json/writer.hpp"
#include "core/records/named_writers.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_line.hpp"
#include "dictation/engine/journal.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Reads in binary so that line ends can be compared byte for byte; a file that cannot be opened
// reads as an empty string.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file unless told to append, and makes its parent folders first. The stream closes
// on return, so a reading that follows sees all the bytes.
void write_file(const fs::path& p, std::string_view bytes, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
}

// Turns the entries into JSON with the records writer. A failed reading becomes a text starting
// with "failure: ", so that a test can compare either outcome with one string.
std::string listing_json(const fs::path& data) {
    auto entries = read_dictations(data);
    if (!entries) return "failure: " + entries.error();
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i) out += ",";
        records::write_history_entry(out, (*entries)[i]);
    }
    return out + "]";
}

// T2 is 56.958 seconds after T1, so a dictation at T2 is listed before one at T1.
constexpr const char* T1 = "2025-03-07T09:05:03.042Z";
constexpr const char* T2 = "2025-03-07T09:06:00.000Z";

// Runs each journal through the listing and compares the whole JSON, which pins the order of the
// entries and the keys given as null, not only the values.
TEST(DictationHistory, ListingFoldsEachCase) {
    struct Case {
        const char* name;
        std::string journal;
        std::string expected;
    };
    // The user on a kept line belongs to the sending; the listing below has no key for it.
    const std::string kept = R"({"id":"a-d1","at":"2025-03-07T09:05:03.042Z","audio":"dictations/a-d1.ogg","ms":1250,"user":"u"})";
    // With only a heard line, its words become the text and heard is null. Once there is a said
    // line, heard shows the said words, and only if they differ from the text after trimming: "
    // hi there " against "hi there" gives null, " Hi there" is shown with its blank. The last kept
    // line decides ms, so 7 followed by a line without ms gives null.
    const Case cases[] = {
        {"kept only, audio present", kept + "\n",
         R"([{"id":"a-d1","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":1250,"audio":true}])"},
        {"heard only", R"({"id":"h","at":"T1","heard":"hello","language":"en"})" "\n",
         R"([{"id":"h","at":"T1","text":"hello","heard":null,"language":"en","app":null,"ms":null,"audio":false}])"},
        {"said differs only by blanks at its ends",
         R"({"id":"s","at":"T","said":"  hi there ","text":"hi there","language":"en","app":"notes","bundle":"notes.exe"})" "\n",
         R"([{"id":"s","at":"T","text":"hi there","heard":null,"language":"en","app":"notes","ms":null,"audio":false}])"},
        {"said differs in capitals, kept untrimmed",
         R"({"id":"s","at":"T","said":" Hi there","text":"hi there","language":"en","app":null,"bundle":null})" "\n",
         R"([{"id":"s","at":"T","text":"hi there","heard":" Hi there","language":"en","app":null,"ms":null,"audio":false}])"},
        {"blank said (em space)",
         "{\"id\":\"s\",\"at\":\"T\",\"said\":\"\xE2\x80\x83\",\"text\":\"x\",\"language\":\"en\",\"app\":null,\"bundle\":null}\n",
         R"([{"id":"s","at":"T","text":"x","heard":null,"language":"en","app":null,"ms":null,"audio":false}])"},
        {"two said lines: text of the second, app of the last that names one, at of the first",
         R"({"id":"s","at":"A","said":"one","text":"one","language":"en","app":"first","bundle":null})" "\n"
         R"({"id":"s","at":"B","said":"two","text":"two","language":"de","app":null,"bundle":null})" "\n",
         R"([{"id":"s","at":"A","text":"two","heard":null,"language":"de","app":"first","ms":null,"audio":false}])"},
        {"ms negative, fraction, then missing",
         R"({"id":"k","at":"A","audio":"x","ms":-1})" "\n" R"({"id":"j","at":"B","audio":"x","ms":2.5})" "\n"
         R"({"id":"i","at":"C","audio":"x","ms":7})" "\n" R"({"id":"i","at":"D","audio":"x"})" "\n",
         R"([{"id":"i","at":"C","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
         R"({"id":"j","at":"B","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
         R"({"id":"k","at":"A","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false}])"},
        {"equal times by greater id, empty time last, CRLF and broken lines skipped",
         "{\"id\":\"a\",\"heard\":\"x\"}\r\n{\"id\":\"b\",\"at\":\"Z\",\"heard\":\"y\"}\r\nnot json\r\n[1]\r\n"
         "{\"id\":\"c\",\"at\":\"Z\",\"heard\":\"z\"}\r\n{\"id\":3,\"heard\":\"n\"}\n",
         R"([{"id":"c","at":"Z","text":"z","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
         R"({"id":"b","at":"Z","text":"y","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
         R"({"id":"a","at":"","text":"x","heard":null,"language":null,"app":null,"ms":null,"audio":false}])"},
        {"a deleted id stays out even when lines follow",
         R"({"at":"A","id":"g","kind":"deleted"})" "\n" R"({"id":"g","at":"B","heard":"back"})" "\n", "[]"},
        {"outcome, mark and owner lines do not count",
         R"({"id":"o","at":"A","outcome":"pasted"})" "\n" R"({"id":"o","at":"A","kind":"owner","user":"u"})" "\n", "[]"},
        {"a key given twice still counts for the history",
         R"({"id":"d","at":"A","heard":"one","heard":"two"})" "\n",
         R"([{"id":"d","at":"A","text":"two","heard":null,"language":null,"app":null,"ms":null,"audio":false}])"},
    };
    // Each case has its own folder, so no journal or index carries over. The audio file is laid
    // down every time, but only the first case has a dictation with that id.
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp.path() / "dictations.jsonl", c.journal);
        write_file(tmp.path() / "dictations" / "a-d1.ogg", "OggS");
        EXPECT_EQ(listing_json(tmp.path()), c.expected) << c.name;
    }
}

// Why a dictation gave no text is listed from its last measured line; journals written before that
// key, and lines with keys the folds do not know, are read as they were.
TEST(DictationHistory, AFailedDictationsReasonIsListedFromItsLastMeasuredLine) {
    // Four dictations cover a reason given, a measured line without one, a reason followed by a
    // later measured line without one, and a reason written with an escape.
    TempDir tmp;
    std::string j;
    j += R"({"id":"a-d1","at":"2025-03-07T09:05:03.042Z","audio":"dictations/a-d1.ogg","ms":1250,"user":"u"})" "\n";
    j += R"({"id":"a-d1","at":"2025-03-07T09:05:04.000Z","kind":"measured","waitMs":0,"cleanup":null,"tripped":null,"outcome":"failed","reason":"no-speech"})" "\n";
    j += R"({"id":"b-d2","at":"2025-03-07T09:04:00.000Z","audio":"dictations/b-d2.ogg","ms":900,"user":"u"})" "\n";
    j += R"({"id":"b-d2","at":"2025-03-07T09:04:01.000Z","kind":"measured","waitMs":0,"cleanup":null,"tripped":null,"outcome":"failed"})" "\n";
    j += R"({"id":"c-d3","at":"2025-03-07T09:03:00.000Z","audio":"x","ms":5})" "\n";
    j += R"({"id":"c-d3","at":"2025-03-07T09:03:01.000Z","kind":"measured","outcome":"failed","reason":"offline","seen":{"by":"a later page"}})" "\n";
    // This later measured line has no reason, so "offline" from the line before it must not be
    // listed.
    j += R"({"id":"c-d3","at":"2025-03-07T09:03:02.000Z","kind":"measured","outcome":"pasted"})" "\n";
    j += "{\"id\":\"e-d4\",\"at\":\"2025-03-07T09:02:00.000Z\",\"audio\":\"x\"}\n";
    j += "{\"id\":\"e-d4\",\"kind\":\"measured\",\"reason\":\"service\\u002drefused\"}\n";
    write_file(tmp.path() / "dictations.jsonl", j);
    write_file(tmp.path() / "dictations" / "a-d1.ogg", "OggS");
    write_file(tmp.path() / "dictations" / "b-d2.ogg", "OggS");
    // An entry without a reason leaves the key out instead of giving null, unlike the other keys.
    EXPECT_EQ(dictation_history_json(tmp.path()).value(),
              R"([{"id":"a-d1","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":1250,"audio":true,"reason":"no-speech"},)"
              R"({"id":"b-d2","at":"2025-03-07T09:04:00.000Z","text":null,"heard":null,"language":null,"app":null,"ms":900,"audio":true},)"
              R"({"id":"c-d3","at":"2025-03-07T09:03:00.000Z","text":null,"heard":null,"language":null,"app":null,"ms":5,"audio":false},)"
              R"({"id":"e-d4","at":"2025-03-07T09:02:00.000Z","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false,"reason":"service-refused"}])");
    // The records reader takes the listing with the reason, and the sending never carries it.
    auto entries = read_dictations(tmp.path());
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 4u);
    // The same facts read as entries rather than JSON: the absent key is an empty optional.
    EXPECT_EQ((*entries)[0].reason, std::optional<std::string>("no-speech"));
    EXPECT_EQ((*entries)[1].reason, std::nullopt);
    // The time asked about is more than a year after these dictations, so the ten-minute wait
    // cannot be what hides an entry. The id is looked for first, as an empty answer would also
    // contain no reason.
    const auto unsent = unsent_dictations_json(tmp.path(), 1'800'000'000'000).value();
    EXPECT_NE(unsent.find("\"a-d1\""), std::string::npos);
    EXPECT_EQ(unsent.find("reason"), std::string::npos) << unsent;
}

// Audio is reported only if the line names dictations/<id>.ogg, the id is well formed and a
// regular file is there. Each of b, c and d.e breaks one of these.
TEST(DictationHistory, AudioNeedsTheStandardNameAndARegularFile) {
    TempDir tmp;
    write_file(tmp.path() / "dictations.jsonl",
               R"({"id":"a","at":"A","audio":"dictations/a.ogg","ms":1})" "\n"
               R"({"id":"b","at":"B","audio":"other/b.ogg","ms":1})" "\n"
               R"({"id":"c","at":"C","audio":"dictations/c.ogg","ms":1})" "\n"
               R"({"id":"d.e","at":"D","audio":"dictations/d.e.ogg","ms":1})" "\n");
    write_file(tmp.path() / "dictations" / "a.ogg", "OggS");
    write_file(tmp.path() / "other" / "b.ogg", "OggS");
    // Both the path that b's line names and the standard one exist, so b is false because of the
    // name in its line, not for want of a file.
    write_file(tmp.path() / "dictations" / "b.ogg", "OggS");
    fs::create_directories(tmp.path() / "dictations" / "c.ogg");  // a folder, not a file
    write_file(tmp.path() / "dictations" / "d.e.ogg", "OggS");
    auto entries = read_dictations(tmp.path());
    ASSERT_TRUE(entries) << entries.error();
    // Keyed by id, so this check does not depend on the listing's order.
    std::map<std::string, bool> audio;
    for (const auto& e : *entries) audio[e.id] = e.audio;
    EXPECT_EQ(audio, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}, {"d.e", false}}));

    EXPECT_EQ(read_kept_audio(tmp.path(), "a").value(), "OggS");
    fs::remove(tmp.path() / "dictations" / "a.ogg");  // deleted by hand
    // The journal still names the audio here; the file is looked for at each reading, so a
    // deletion by hand is noticed at once.
    EXPECT_EQ(read_kept_audio(tmp.path(), "a").error(), "this dictation has no kept audio");
    // The id is checked before any file is looked for, since it becomes part of a path: empty,
    // with a slash or a dot, or 65 characters long is refused.
    for (std::string bad : {std::string(), std::string("a/b"), std::string("a.b"), std::string(65, 'x')})
        EXPECT_EQ(read_kept_audio(tmp.path(), bad).error(), "not a dictation id") << bad;
    EXPECT_EQ(read_kept_audio(tmp.path() / "none", "zz").error(), "this dictation has no kept audio");
}

// Takes one journal through appends, an unended line, a rewrite in place, a replacement by rename
// and a damaged byte, reading after each step so that the index kept from the step before is put
// to use.
TEST(DictationHistory, ListingFollowsAppendsAndReplacedJournals) {
    TempDir tmp;
    const auto& data = tmp.path();
    // No journal yet is an empty history, not a failure.
    EXPECT_EQ(listing_json(data), "[]");
    ASSERT_TRUE(append_dictation_record_heard(data, {"x-d1", T1, "first", "en"}));
    ASSERT_EQ(read_dictations(data).value().size(), 1u);
    // The said line has the id of the heard line before it, so it changes that entry instead of
    // adding one.
    ASSERT_TRUE(append_dictation_record_said(data, {"x-d1", T1, "first", "First.", "en", "notes", "notes.exe"}));
    ASSERT_TRUE(append_dictation_record_heard(data, {"x-d2", T2, "second", "en"}));
    auto entries = read_dictations(data).value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "x-d2");
    EXPECT_EQ(entries[1].text, "First.");
    // The said "first" differs from the text "First." in more than outer blanks, so both are
    // listed.
    EXPECT_EQ(entries[1].heard, "first");

    // A last line without its end counts, and counts once more when it is ended.
    write_file(data / "dictations.jsonl", R"({"id":"x-d3","at":"C","heard":"cut"})", true);
    // The third entry comes from the unended line. The index must not take that line as settled,
    // because the next append changes what it says.
    EXPECT_EQ(read_dictations(data).value().size(), 3u);
    write_file(data / "dictations.jsonl", "}\n", true);
    EXPECT_EQ(read_dictations(data).value().size(), 2u);  // the ended line is no JSON any more
    write_file(data / "dictations.jsonl", R"({"id":"x-d4","at":"D","heard":"four"})" "\n", true);
    // The entries are now x-d1, x-d2 and x-d4; the broken x-d3 line before the new one does not
    // stop the reading.
    EXPECT_EQ(read_dictations(data).value().size(), 3u);

    // Rewritten in place with other lines of the same length: folded afresh.
    std::string text = file_text(data / "dictations.jsonl");
    std::string swapped = text;
    // Changes one letter in each id and keeps the length, so neither the size nor the line ends
    // give the rewrite away.
    for (auto pos = swapped.find("x-d"); pos != std::string::npos; pos = swapped.find("x-d", pos + 1)) swapped[pos] = 'y';
    {
        // Opened for reading and writing without truncation, so the bytes are overwritten from the
        // start and the file itself stays the same one.
        std::fstream f(data / "dictations.jsonl", std::ios::in | std::ios::out | std::ios::binary);
        f << swapped;
    }
    const auto rewritten = read_dictations(data).value();
    ASSERT_EQ(rewritten.size(), 3u);
    // One id still beginning with x would mean that entries from the old index were kept.
    for (const auto& e : rewritten) EXPECT_EQ(e.id[0], 'y') << e.id;

    // Another journal put in its place.
    write_file(data / "other.jsonl", R"({"id":"z","at":"A","heard":"z"})" "\n");
    // The rename puts a different file under the journal's name, so what was folded from the
    // former one must be dropped.
    fs::rename(data / "other.jsonl", data / "dictations.jsonl");
    EXPECT_EQ(listing_json(data),
              R"([{"id":"z","at":"A","text":"z","heard":null,"language":null,"app":null,"ms":null,"audio":false}])");

    // The byte C3 opens a two-byte character that the quote after it cannot finish. Text that is
    // not UTF-8 fails the whole listing, while a line that is merely broken JSON is skipped.
    write_file(data / "dictations.jsonl", "{\"id\":\"bad\",\"at\":\"A\",\"heard\":\"\xC3\"}\n", true);
    EXPECT_EQ(listing_json(data), "failure: history read: the journal is not valid UTF-8 text");
}

// A dictation given up while the listing's index is warm leaves the listing and the sending at
// once, although its lines were only blanked in place far from the journal's end.
TEST(DictationHistory, AGivenUpDictationLeavesTheListingAndTheSending) {
    // Gives up the first of 39 dictations and expects the next reading to be without it.
    TempDir tmp;
    const auto& data = tmp.path();
    ASSERT_TRUE(append_dictation_record_heard(data, {"g-d1", T1, "given up", "en"}));
    ASSERT_TRUE(append_dictation_record_owner(data, {"g-d1", T1, records::OwnerKind::Owner, "ann"}));
    // These 38 dictations put many lines between those of g-d1 and the journal's end, so looking
    // only at the tail would not show the change.
    for (int i = 2; i < 40; ++i)
        ASSERT_TRUE(append_dictation_record_heard(data, {"g-d" + std::to_string(i), T2, "kept words", "en"}));
    // This reading also builds the index that the giving up has to invalidate; without it the next
    // reading would start afresh and prove nothing.
    ASSERT_EQ(read_dictations(data).value().size(), 39u);
    auto gone = give_up_dictation(data, "g-d1");
    ASSERT_TRUE(gone) << gone.error();
    const auto entries = read_dictations(data).value();
    ASSERT_EQ(entries.size(), 38u);
    for (const auto& e : entries) EXPECT_NE(e.id, "g-d1");
    auto unsent = unsent_dictations_json(data, 0);
    ASSERT_TRUE(unsent);
    // The closing quote is part of the search, since g-d10 to g-d19 also begin with g-d1.
    // Searching the whole answer covers the deletes too.
    EXPECT_EQ(unsent->find("g-d1\""), std::string::npos) << *unsent;
}

// Follows one forgetting from the journal's rewrite to the removal of the audio, then checks that
// the id stays forgotten.
TEST(DictationHistory, ForgettingRewritesTheJournalThenDeletesTheAudio) {
    TempDir tmp;
    const auto& data = tmp.path();
    const std::string id = "18bcfe56800-d7";
    write_file(data / "dictations.jsonl",
               R"({"id":"other","at":"A","heard":"stays"})" "\r\n\r\n"
               R"({"id":"18bcfe56800-d7","at":"A","heard":"hi","language":"en"})" "\n"
               R"({"id":"18bcfe56800-d7","at":"A","audio":"dictations/18bcfe56800-d7.ogg","ms":5,"user":"ann"})" "\n"
               R"({"id":"18bcfe56800-d7","at":"A","kind":"unsent"})" "\n"
               R"(broken {"id":"18bcfe56800-d7", and more)" "\n"
               // The id written with an escaped character is the same id.
               R"({"id":"18bcfe56800-\u0064\u0037","at":"A","heard":"escaped"})" "\n"
               R"({"id":"18bcfe56800-d7","at":"A","said":"hi","text":"Hi.","language":"en","app":null,"bundle":null})");
    write_file(data / "dictations" / (id + ".ogg"), "OggS");
    ASSERT_EQ(read_dictations(data).value().size(), 2u);

    auto done = forget_dictation(data, id, T2);
    ASSERT_TRUE(done) << done.error();
    // The five are the heard, kept, broken, escaped and said lines. The broken one is no JSON, but
    // it contains the id and so could still hold the dictation's words.
    EXPECT_EQ(done->lines, 5u);
    EXPECT_TRUE(done->audio);
    EXPECT_FALSE(fs::exists(data / "dictations" / (id + ".ogg")));
    // The unsent mark stays, and the user from the removed kept line lives on in a new owner line,
    // so the deletion can still name its owner. The rewrite also drops the blank line and turns
    // CRLF into LF.
    EXPECT_EQ(file_text(data / "dictations.jsonl"),
              R"({"id":"other","at":"A","heard":"stays"})" "\n"
              R"({"id":"18bcfe56800-d7","at":"A","kind":"unsent"})" "\n"
              R"({"id":"18bcfe56800-d7","at":"2025-03-07T09:06:00.000Z","kind":"owner","user":"ann"})" "\n"
              R"({"at":"2025-03-07T09:06:00.000Z","id":"18bcfe56800-d7","kind":"deleted"})" "\n");
    // The name with .forget added must not be left behind once the rewrite is done.
    EXPECT_FALSE(fs::exists(data / "dictations.jsonl.forget"));
    EXPECT_EQ(listing_json(data),
              R"([{"id":"other","at":"A","text":"stays","heard":null,"language":null,"app":null,"ms":null,"audio":false}])");
    // The owner, mark and deleted lines still carry the id, but they do not make a dictation that
    // can be forgotten again.
    EXPECT_EQ(forget_dictation(data, id, T2).error(), "no such dictation");

    // Later records for the id are not written, except the kinds that survive forgetting; audio
    // that arrives for it is removed.
    write_file(data / "dictations" / (id + ".ogg"), "OggS");
    // The append answers success although nothing is added to the history, so a dictation
    // finishing late does not see an error.
    ASSERT_TRUE(append_dictation_record_heard(data, {id, T2, "again", "en"}));
    EXPECT_FALSE(fs::exists(data / "dictations" / (id + ".ogg")));
    EXPECT_EQ(read_dictations(data).value().size(), 1u);

    // The same id rule as for reading audio, needed all the more here because the id leads to a
    // file that is deleted.
    for (std::string bad : {std::string(), std::string("a/b"), std::string(".."), std::string(65, 'x')})
        EXPECT_EQ(forget_dictation(data, bad, T2).error(), "not a dictation id") << bad;
    TempDir empty;
    // Unlike the listing, which answers an empty history, forgetting reports an absent journal as
    // an error.
    EXPECT_EQ(forget_dictation(empty.path(), "a", T2).error(), "history read: No such file or directory (os error 2)");
}

TEST(DictationHistory, ForgettingWithoutAudioAndWithAudioThatCannotGo) {
    TempDir tmp;
    const auto& data = tmp.path();
    write_file(data / "dictations.jsonl", R"({"id":"a","at":"A","heard":"x"})" "\n" R"({"id":"b","at":"B","heard":"y"})" "\n");
    auto done = forget_dictation(data, "a", T2);
    ASSERT_TRUE(done);
    // One line is removed, and the audio flag is false because there was no file to delete.
    EXPECT_EQ(done->lines, 1u);
    EXPECT_FALSE(done->audio);

    // The audio's name is taken by a folder that cannot be unlinked: the journal is already
    // rewritten, so the dictation is gone from the history, and the failure is said.
    fs::create_directories(data / "dictations" / "b.ogg" / "inside");
    auto failed = forget_dictation(data, "b", T2);
    ASSERT_FALSE(failed);
    // Only the start is compared, as the rest is the system's own wording.
    EXPECT_TRUE(failed.error().starts_with("audio remove: ")) << failed.error();
    EXPECT_EQ(listing_json(data), "[]");
}

// ---- sending ----

std::string unsent_json(std::string_view journal, std::uint64_t now) {
    // Folds a journal given as text at a given time, with no folder, index or clock involved.
    return fold_unsent_dictations(journal, now);
}

constexpr std::uint64_t kT = 1'741'338'303'042;  // 2025-03-07T09:05:03.042Z

// Checks which dictations are ready, which are still waiting and which deletions are due, all from
// the journal's text and the time of asking.
TEST(DictationSending, ReadyDelayedDoneAndDeleted) {
    // Has a user, audio and a readable time, which is enough to be sent once the wait is over.
    const std::string kept = R"({"id":"k","at":"2025-03-07T09:05:03.042Z","audio":"dictations/k.ogg","ms":9,"user":"u"})" "\n";
    struct Case {
        const char* name;
        std::string journal;
        // The time of asking, in milliseconds since 1970. The fold takes it as an argument, so the
        // cases can stand exactly on the limit.
        std::uint64_t now;
        std::string expected;
    };
    // The wait ends at kT + 600'000 = 1741338903042, and at that very millisecond the dictation is
    // ready. A measured line ends the wait early. A mark such as gone holds even when a kept line
    // follows. Without a user, a dictation is neither sent nor counted in nextDueMs. In the
    // broken-lines case a key given twice, a negative ms or a number as time drops the whole line,
    // so none of those gone marks count, although the listing accepts a key given twice.
    const Case cases[] = {
        {"nothing", "", kT, R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
        {"waits ten minutes", kept, kT + 300'000, R"({"unsent":[],"deletes":[],"nextDueMs":1741338903042})"},
        {"ready at the cutoff", kept, kT + 600'000,
         R"({"unsent":[{"id":"k","user":"u","saidAt":"2025-03-07T09:05:03.042Z","heard":null,"pasted":null,"language":null,"ms":9,"audio":"dictations/k.ogg","waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[],"nextDueMs":null})"},
        {"measured is ready at once",
         kept + R"({"id":"k","at":"x","kind":"measured","waitMs":12,"cleanup":"c","tripped":null,"outcome":"pasted"})" "\n",
         kT + 1000,
         R"({"unsent":[{"id":"k","user":"u","saidAt":"2025-03-07T09:05:03.042Z","heard":null,"pasted":null,"language":null,"ms":9,"audio":"dictations/k.ogg","waitMs":12,"cleanup":"c","tripped":null,"outcome":"pasted"}],"deletes":[],"nextDueMs":null})"},
        {"a mark ends it", kept + R"({"id":"k","at":"x","kind":"gone"})" "\n" + kept, kT + 900'000,
         R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
        {"no user, never", R"({"id":"k","at":"2025-03-07T09:05:03.042Z","audio":"a","ms":9})" "\n", kT + 9'000'000,
         R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
        {"owner line without user takes the user away",
         kept + R"({"id":"k","at":"x","kind":"owner"})" "\n", kT + 9'000'000,
         R"({"unsent":[],"deletes":[],"nextDueMs":null})"},
        {"forgotten: delete, then unsent hides it, then deleted again",
         R"({"id":"f","at":"x","kind":"owner","user":"ann"})" "\n" R"({"at":"x","id":"f","kind":"deleted"})" "\n"
         R"({"at":"x","id":"g","kind":"deleted"})" "\n" R"({"id":"g","at":"x","kind":"unsent"})" "\n"
         R"({"at":"x","id":"h","kind":"deleted"})" "\n",
         kT, R"({"unsent":[],"deletes":[{"id":"f","user":"ann"},{"id":"h","user":null}],"nextDueMs":null})"},
        {"broken lines have no effect",
         "\n" "plain text\n" R"({"id":"k","id":"k","kind":"gone"})" "\n" R"({"id":"k","at":"x","kind":"gone","ms":-1})" "\n"
         R"({"id":"k","at":1,"kind":"gone"})" "\n" + kept,
         kT + 600'000,
         R"({"unsent":[{"id":"k","user":"u","saidAt":"2025-03-07T09:05:03.042Z","heard":null,"pasted":null,"language":null,"ms":9,"audio":"dictations/k.ogg","waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[],"nextDueMs":null})"},
        {"said wins over heard, second said wins, order of first lines",
         R"({"id":"z","at":"2000-01-01T00:00:00.000Z","kind":"owner","user":"u"})" "\n"
         R"({"id":"y","at":"2000-01-01T00:00:00.000Z","kind":"owner","user":"u"})" "\n"
         R"({"id":"y","heard":"h"})" "\n"
         R"({"id":"z","at":"2000-01-01T00:00:00.000Z","said":"s1","text":"t1","language":"en"})" "\n"
         R"({"id":"z","at":"2000-01-01T00:00:01.000Z","said":"s2","text":"t2","language":"de"})" "\n"
         R"({"id":"z","at":"x","heard":"late"})" "\n",
         kT,
         R"({"unsent":[{"id":"z","user":"u","saidAt":"2000-01-01T00:00:01.000Z","heard":"s2","pasted":"t2","language":"de","ms":null,"audio":null,"waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[],"nextDueMs":null})"},
        {"a future saidAt is due ten minutes after it; a short one adds nothing",
         R"({"id":"f","at":"2030-01-01T00:00:00.000Z","audio":"a","user":"u"})" "\n"
         R"({"id":"s","at":"2030-01-01T00:00:00.00Z","audio":"a","user":"u"})" "\n",
         kT, R"({"unsent":[],"deletes":[],"nextDueMs":1893456600000})"},
    };
    for (const auto& c : cases) EXPECT_EQ(unsent_json(c.journal, c.now), c.expected) << c.name;
}

// The answer from the index kept between readings must equal a fold of the whole text, at each
// stage of the wait.
TEST(DictationSending, KeptFoldMatchesTheWholeFold) {
    TempDir tmp;
    const auto& data = tmp.path();
    EXPECT_EQ(records::write_unsent_answer(unsent_dictations(data, kT).value()),
              R"({"unsent":[],"deletes":[],"nextDueMs":null})");
    ASSERT_TRUE(append_dictation_record_kept(data, {"s-d1", T1, "dictations/s-d1.ogg", 10, std::string("u")}));
    ASSERT_TRUE(append_dictation_record_kept(data, {"s-d2", T2, "dictations/s-d2.ogg", 20, std::string("u")}));
    // At kT both dictations wait. At kT + 600'000 the first is ready while the second, said 56'958
    // ms later, still waits. At kT + 700'000 both are ready.
    for (std::uint64_t now : {kT, kT + 600'000, kT + 700'000}) {
        auto whole = load_dictation_journal(data).value();
        EXPECT_EQ(unsent_dictations_json(data, now).value(), fold_unsent_dictations(whole, now));
    }
    // The mark ends s-d1 for the sending, so only s-d2 remains to set the next due time.
    ASSERT_TRUE(append_dictation_record_mark(data, {"s-d1", T2, records::MarkKind::Uploaded}));
    // This time is earlier than those asked about above; the answer has to follow the time passed
    // in, not what an earlier call found ready.
    auto answer = unsent_dictations(data, kT + 30'000).value();
    EXPECT_TRUE(answer.unsent.empty());
    EXPECT_EQ(answer.next_due_ms, read_journal_time(T2).value() + kSendDelayMs);

    write_file(data / "dictations.jsonl", "\xFF\n", true);
    // A byte that is no UTF-8 fails both ways of reading with the same words, so callers see one
    // error whichever they use.
    EXPECT_EQ(unsent_dictations(data, kT).error(), "history read: the journal is not valid UTF-8 text");
    EXPECT_EQ(load_dictation_journal(data).error(), "history read: the journal is not valid UTF-8 text");
}

TEST(DictationSending, JournalTimes) {
    EXPECT_EQ(read_journal_time("2025-03-07T09:05:03.042Z"), kT);
    EXPECT_EQ(read_journal_time("1970-01-01T00:00:00.000Z"), 0u);
    // A leap day in a century year that is divisible by 400, where a simpler calendar rule would
    // go wrong.
    EXPECT_EQ(read_journal_time("2000-02-29T00:00:00.000Z"), 951'782'400'000u);
    EXPECT_EQ(read_journal_time("2025#03#07#09#05#03#042Z"), kT);  // separators are not looked at
    // A sign in front of a digit is accepted, so "+3" reads as 3 seconds; a sign without digits
    // right after it is refused below.
    EXPECT_EQ(read_journal_time("2025-03-07T09:05:+3.042Z"), kT);
    // In turn: no final Z, two digits of milliseconds, another last letter, a letter in the month,
    // two signs, a time before 1970, and a blank where a digit belongs.
    for (const char* bad : {"2025-03-07T09:05:03.042", "2025-03-07T09:05:03.04Z", "2025-03-07T09:05:03.042X",
                            "2025-0a-07T09:05:03.042Z", "2025-03-07T09:05:03.+-2Z", "1969-12-31T23:59:59.999Z",
                            "2025-03-07T09:05: -.042Z"})
        EXPECT_FALSE(read_journal_time(bad)) << bad;
}

TEST(DictationSending, SoundServesOnlyKeptAudio) {
    TempDir tmp;
    const auto& data = tmp.path();
    write_file(data / "dictations" / "k-d1.ogg", "OggS\x01");
    // A real file outside the dictations folder, so the refusals below come from the path check
    // and not from a file that is absent.
    write_file(data / "recordings" / "m.ogg", "secret");
    // The bytes come back as Base64: the five bytes of "OggS" and 01 make eight characters with
    // one pad.
    EXPECT_EQ(read_history_sound(data, "dictations/k-d1.ogg").value(), std::optional<std::string>("T2dnUwE="));
    EXPECT_EQ(read_history_sound(data, "./dictations/k-d1.ogg").value(), std::optional<std::string>("T2dnUwE="));
    // Backslashes count as separators, so a path written on Windows finds the same file; the
    // refusals below apply to both kinds of slash.
    EXPECT_EQ(read_history_sound(data, "dictations\\k-d1.ogg").value(), std::optional<std::string>("T2dnUwE="));
    // A well-formed path whose file is gone is a success without a value, which a caller can tell
    // from a refused path.
    EXPECT_EQ(read_history_sound(data, "dictations/gone.ogg").value(), std::nullopt);
    // Refused by the path alone: empty, absolute, with a drive letter, climbing through "..", with
    // an empty part, in another folder, or with a name that is not a dictation id and .ogg.
    for (const char* bad : {"", "/etc/passwd", "\\x", "C:x", "c:/x", "dictations/../recordings/m.ogg",
                            "dictations\\..\\x.ogg", "dictations//k-d1.ogg", "dictations/", "recordings/m.ogg",
                            "dictations.jsonl", "dictations/k.d1.ogg", "dictations/k-d1.wav"}) {
        auto r = read_history_sound(data, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("not a path inside the history: ") + bad);
    }
    fs::create_directories(data / "dictations" / "dir.ogg");
    // The name passes the path check, so the error comes from the reading step and has its prefix.
    EXPECT_TRUE(read_history_sound(data, "dictations/dir.ogg").error().starts_with("sound read: "));
    // The link has an allowed name but leads to the recordings folder; it must fail instead of
    // handing out that file.
    fs::create_symlink(data / "recordings" / "m.ogg", data / "dictations" / "link.ogg");
    EXPECT_TRUE(read_history_sound(data, "dictations/link.ogg").error().starts_with("sound read: "));
}

// A journal with every kind of line the readers meet: the writers' own lines, a dictation typed into
// a password field (its heard line blanked in place, its said line empty, marked unsent), forgotten
// dictations, escapes, keys given twice, blanks between the tokens, numbers of other forms, damaged
// lines, CRLF and a last line without its line end.
std::string every_kind_of_line() {
    // The two times are almost fifteen minutes apart, so the entries at u are listed before those
    // at t.
    const std::string t = "2025-03-07T09:05:03.042Z", u = "2025-03-07T09:20:00.000Z";
    std::string j;
    // Ends each line with LF; the CRLF line and the unended last line are added by hand further
    // down.
    auto line = [&](std::string s) { j += s + "\n"; };
    // An ordinary dictation, four lines.
    line(R"({"id":"n-d1","at":")" + t + R"(","heard":"we met in paris","language":"en"})");
    line(R"({"id":"n-d1","at":")" + t + R"(","audio":"dictations/n-d1.ogg","ms":4200,"user":"ann"})");
    line(R"({"id":"n-d1","at":")" + t + R"(","said":"we met in paris","text":"We met in Paris.","language":"en","app":"notes","bundle":"notes.exe"})");
    line(R"({"id":"n-d1","at":")" + t + R"(","kind":"measured","waitMs":12,"cleanup":"c","tripped":null,"outcome":"pasted"})");
    // Into a password field: heard blanked in place (blanks fill the line), said empty, marked never
    // to be sent.
    line(R"({"id":"p-d2","at":")" + u + R"(","heard":"","language":"en"}                   )");
    // This line has a user and audio, so without the refused mark below the dictation would be
    // sent after the wait. The listing still shows it, with an empty text.
    line(R"({"id":"p-d2","at":")" + u + R"(","audio":"dictations/p-d2.ogg","ms":900,"user":"ann"})");
    line(R"({"id":"p-d2","at":")" + u + R"(","said":"","text":"","language":"en","app":"login","bundle":null})");
    line(R"({"id":"p-d2","at":")" + u + R"(","kind":"refused"})");
    // Forgotten: its owner and deleted lines stay; a line for it after that does not bring it back.
    line(R"({"id":"f-d3","at":")" + t + R"(","kind":"owner","user":"bob"})");
    // Gives a deletion for f-d3 with the user bob, taken from the owner line before it.
    line(R"({"at":")" + u + R"(","id":"f-d3","kind":"deleted"})");
    line(R"({"id":"f-d3","at":")" + u + R"(","heard":"after forgetting"})");
    // No line names an owner for f-d4, so its deletion is answered with a null user.
    line(R"({"at":")" + u + R"(","id":"f-d4","kind":"deleted"})");
    line(R"({"id":"f-d23","at":")" + t + R"(","audio":"dictations/f-d23.ogg","ms":1,"user":"cy"})");
    line(R"({"at":")" + u + R"(","id":"f-d23","kind":"deleted"})");
    // The unsent mark after the deletion takes f-d23 out of the deletes, and being deleted keeps
    // it out of the listing.
    line(R"({"id":"f-d23","at":")" + u + R"(","kind":"unsent"})");
    // Escapes in values and in keys, a key given twice, blanks between tokens.
    line(R"({"id":"e-d5","at":")" + t + R"(","heard":"say \"caf\u00e9\"\\ \/ \t","language":"fr"})");
    // The said words write the accented letter as an escape and the text writes it as UTF-8; both
    // must come out as the same letter.
    line(R"({"id":"e-d5","at":")" + t + R"(","said":"say caf\u00e9","text":"Say \"café\".","language":"fr","app":"a\nb","bundle":null})");
    line(R"({"\u0069d":"k-d6","at":")" + t + R"(","heard":"escaped key"})");
    // The listing takes the last value of each repeated key, here "two" and "de".
    line(R"({"id":"d-d7","at":")" + t + R"(","heard":"one","heard":"two","language":"en","language":"de"})");
    line(R"( { "id" : "w-d8" , "at" : ")" + t + R"(" , "heard" : "spaced" , "ms" : 5 } )");
    // The ms of 7 on this kept line is the one answered; the 5 on the heard line above it is not
    // used.
    line(R"({"id":"w-d8","at":")" + t + R"(","audio":"dictations/w-d8.ogg","ms":7,"user":"ann"})");
    // Numbers of other forms: negative, fraction, exponent, past 64 bits, a leading zero.
    line(R"({"id":"m-d9","at":")" + t + R"(","audio":"x","ms":-5,"user":"u"})");
    // A fraction, like the negative number above and the exponent below, is no whole count: the
    // listing keeps the entry with a null ms, while the sending drops the line.
    line(R"({"id":"m-d10","at":")" + t + R"(","audio":"x","ms":2.5,"user":"u"})");
    line(R"({"id":"m-d11","at":")" + t + R"(","audio":"x","ms":1e3,"user":"u"})");
    // This is 2 to the power of 64, one more than 64 bits hold, so it reads as no ms; the next
    // line has the largest value that fits and is answered in full.
    line(R"({"id":"m-d12","at":")" + t + R"(","audio":"x","ms":18446744073709551616,"user":"u"})");
    line(R"({"id":"m-d13","at":")" + t + R"(","audio":"x","ms":18446744073709551615,"user":"u"})");
    // A leading zero is not valid JSON, so the whole line is skipped and m-d14 is in neither
    // answer.
    line(R"({"id":"m-d14","at":")" + t + R"(","audio":"x","ms":007,"user":"u"})");
    // Damaged lines, other values where texts belong, and times of other forms.
    line("not json");
    line(R"({"id":"x-d15","at":")" + t + R"(","heard":"cut off)");
    line("[1,2]");
    line("");
    // JSON does not allow a raw control character inside a string, so this line is skipped like
    // the cut-off one.
    line(R"({"id":"x-d16","at":")" + t + R"(","heard":"ctl)" "\x01" R"("})");
    line(R"({"id":17,"heard":"number id"})");
    // Each member of the wrong type is passed over by itself: only the text "t" is left, with an
    // empty time and no language.
    line(R"({"id":"x-d18","at":null,"heard":true,"text":"t","said":{"a":1},"language":["en"]})");
    line(R"({"id":"x-d19","at":"2025-03-07T09:05:03.04Z","heard":"odd time"})");
    // An empty time here does not replace the odd one from the line before, which stays the
    // entry's time.
    line(R"({"id":"x-d19","at":"","said":"s","text":"t","language":"en","app":null,"bundle":null})");
    line(R"({"id":"x-d20","heard":"no time"})");
    j += "{\"id\":\"c-d21\",\"at\":\"" + t + "\",\"heard\":\"crlf\"}\r\n";
    j += R"({"id":"l-d22","at":")" + u + R"(","heard":"last, unended"})";
    return j;
}

TEST(DictationHistory, AnswersFromAJournalOfEveryKindOfLine) {
    TempDir tmp;
    // Both answers are compared in full, first from a journal read in one go and then from one
    // that grew line by line.
    write_file(tmp.path() / "dictations.jsonl", every_kind_of_line());
    // Sound is laid down for the forgotten f-d3 and f-d23 too, so a file on disk alone must not
    // bring an entry back.
    for (const char* id : {"n-d1", "p-d2", "f-d3", "w-d8", "f-d23"}) write_file(tmp.path() / "dictations" / (std::string(id) + ".ogg"), "OggS");
    // As the reading before the index of members gave them, byte for byte.
    const std::string listing =
        R"([{"id":"p-d2","at":"2025-03-07T09:20:00.000Z","text":"","heard":null,"language":"en","app":"login","ms":900,"audio":true},)"
        R"({"id":"l-d22","at":"2025-03-07T09:20:00.000Z","text":"last, unended","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"x-d19","at":"2025-03-07T09:05:03.04Z","text":"t","heard":"s","language":"en","app":null,"ms":null,"audio":false},)"
        R"({"id":"w-d8","at":"2025-03-07T09:05:03.042Z","text":"spaced","heard":null,"language":null,"app":null,"ms":7,"audio":true},)"
        R"({"id":"n-d1","at":"2025-03-07T09:05:03.042Z","text":"We met in Paris.","heard":"we met in paris","language":"en","app":"notes","ms":4200,"audio":true},)"
        R"({"id":"m-d9","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"m-d13","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":18446744073709551615,"audio":false},)"
        R"({"id":"m-d12","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"m-d11","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"m-d10","at":"2025-03-07T09:05:03.042Z","text":null,"heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"k-d6","at":"2025-03-07T09:05:03.042Z","text":"escaped key","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"e-d5","at":"2025-03-07T09:05:03.042Z","text":"Say \"café\".","heard":"say café","language":"fr","app":"a\nb","ms":null,"audio":false},)"
        R"({"id":"d-d7","at":"2025-03-07T09:05:03.042Z","text":"two","heard":null,"language":"de","app":null,"ms":null,"audio":false},)"
        R"({"id":"c-d21","at":"2025-03-07T09:05:03.042Z","text":"crlf","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"x-d20","at":"","text":"no time","heard":null,"language":null,"app":null,"ms":null,"audio":false},)"
        R"({"id":"x-d18","at":"","text":"t","heard":null,"language":null,"app":null,"ms":null,"audio":false}])";
    // Three dictations are ready, in the order of their first lines. Of the five numbers that
    // parse as JSON, only the one on m-d13 leaves its line usable for the sending.
    const std::string unsent =
        R"({"unsent":[{"id":"n-d1","user":"ann","saidAt":"2025-03-07T09:05:03.042Z","heard":"we met in paris","pasted":"We met in Paris.","language":"en","ms":4200,"audio":"dictations/n-d1.ogg","waitMs":12,"cleanup":"c","tripped":null,"outcome":"pasted"},)"
        R"({"id":"w-d8","user":"ann","saidAt":"2025-03-07T09:05:03.042Z","heard":"spaced","pasted":null,"language":null,"ms":7,"audio":"dictations/w-d8.ogg","waitMs":null,"cleanup":null,"tripped":null,"outcome":null},)"
        R"({"id":"m-d13","user":"u","saidAt":"2025-03-07T09:05:03.042Z","heard":null,"pasted":null,"language":null,"ms":18446744073709551615,"audio":"x","waitMs":null,"cleanup":null,"tripped":null,"outcome":null}],"deletes":[{"id":"f-d3","user":"bob"},)"
        R"({"id":"f-d4","user":null}],"nextDueMs":null})";
    // Times and ids are compared as text: "03.04Z" comes before "03.042Z" in this newest-first
    // order because Z is greater than 2, and m-d9 comes before m-d13 because 9 is greater than 1.
    EXPECT_EQ(dictation_history_json(tmp.path()).value(), listing);
    // An hour after kT is also past the ten minutes counted from the later time u, so nothing is
    // left waiting and nextDueMs is null.
    EXPECT_EQ(unsent_dictations_json(tmp.path(), kT + 3'600'000).value(), unsent);

    // The same when the index was kept up to date line by line, with answers read in between.
    TempDir grown;
    for (const char* id : {"n-d1", "p-d2", "f-d3", "w-d8", "f-d23"}) write_file(grown.path() / "dictations" / (std::string(id) + ".ogg"), "OggS");
    const std::string all = every_kind_of_line();
    // Each round appends one line with its LF; the last has none, so it ends at the end of the
    // text.
    for (std::size_t pos = 0; pos < all.size();) {
        const std::size_t nl = all.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? all.size() : nl + 1;
        write_file(grown.path() / "dictations.jsonl", std::string_view(all).substr(pos, end - pos), true);
        ASSERT_TRUE(dictation_history_json(grown.path()));
        // Asked at kT, while the final answer is for an hour later, so a wait judged in between
        // must not be stored with the index.
        ASSERT_TRUE(unsent_dictations_json(grown.path(), kT));
        pos = end;
    }
    EXPECT_EQ(dictation_history_json(grown.path()).value(), listing);
    EXPECT_EQ(unsent_dictations_json(grown.path(), kT + 3'600'000).value(), unsent);

    // Line by line, the fast reading of the writers' lines gives the readers' facts.
    for (std::size_t pos = 0; pos < all.size();) {
        const std::size_t nl = all.find('\n', pos);
        std::string_view line = std::string_view(all).substr(pos, (nl == std::string::npos ? all.size() : nl) - pos);
        pos = nl == std::string::npos ? all.size() : nl + 1;
        // The line is passed without its LF, and without the CR of the CRLF line, so positions
        // count from the first byte of the JSON.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // New facts for both readers on each line, so nothing from the line before can make them
        // agree.
        JournalLineFacts fast, readers;
        read_journal_line(line, fast);
        read_journal_line_by_readers(line, readers);
        // Both must also agree on whether the line could be read at all, which covers the damaged
        // lines.
        EXPECT_EQ(fast.read, readers.read) << line;
        for (std::size_t k = 0; k < fast.members.size(); ++k) {
            const JournalMember &a = fast.members[k], &b = readers.members[k];
            EXPECT_EQ(a.type, b.type) << line << " " << k;
            // An absent member has no position or value to compare; that both call it absent was
            // checked just above.
            if (a.type == JournalMember::Type::absent) continue;
            EXPECT_EQ(a.pos, b.pos) << line << " " << k;
            if (a.type == JournalMember::Type::whole) {
                EXPECT_EQ(a.whole, b.whole) << line << " " << k;
            }
            // The stretch searched is the text and its two quotes, starting at the member's
            // position. Where it holds a backslash the texts are not compared, only the types and
            // positions.
            if (a.is_text() && line.substr(a.pos, a.text.size() + 2).find('\\') == std::string_view::npos) {
                EXPECT_EQ(a.text, b.text) << line << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace mivo::dictation
