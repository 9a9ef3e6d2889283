/*
 * Exercises the dictation journal, a file named dictations.jsonl with one JSON object per line, by
 * calling the append functions on real folders and comparing the bytes that end up on disk. Tests
 * that touch the disk make their own TempDir, so their journals never mix. Forgotten and given-up
 * ids are looked up without a folder, so an id used that way in one test should not be reused in
 * another. An append whose record is dropped still reports success, so the tests for such ids
 * check the file as well as the return value.
 */
#include "tests/support/temp_dir.hpp"
#include "dictation/engine/journal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace mivo;
using namespace mivo::dictation;

using test_support::TempDir;

namespace {


// Binary mode keeps the bytes exactly as stored, which the whole-file comparisons rely on. A file
// that cannot be opened reads as an empty string, so a missing journal and an empty one look alike
// here; a test that cares about the difference has to ask fs::exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes are on disk before
// the next append opens the same file.
void write_raw(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Time and length are fixed so that expected lines can be written out literally. The id is copied
// and not moved, because the audio path is built from it as well.
records::KeptRecord kept(std::string id, std::optional<std::string> user = std::nullopt) {
    return records::KeptRecord{id, "2025-03-07T09:05:03.042Z", records::kept_audio_path(id), 1250, std::move(user)};
}

}  // namespace

// Neither "a" nor "b" exists beforehand, so the append has to create the nested folders itself.
// With no user given, the line ends after "ms" and has no "user" member at all.
TEST(DictationJournal, FirstAppendCreatesTheFolderAndHoldsExactlyOneLine) {
    TempDir tmp;
    auto data = tmp.path() / "a" / "b";
    ASSERT_TRUE(append_dictation_record_kept(data, kept("18bcfe56800-d7")));
    EXPECT_EQ(read_file(data / "dictations.jsonl"),
              "{\"id\":\"18bcfe56800-d7\",\"at\":\"2025-03-07T09:05:03.042Z\","
              "\"audio\":\"dictations/18bcfe56800-d7.ogg\",\"ms\":1250}\n");
}

// Absent values are written in two ways, and the exact text pins down which applies where. The
// outcome record leaves its empty last field out, while "app", "bundle" and the measured members
// appear as null. The measured record is given five empty values but shows four nulls, so one of
// them is omitted. The newline inside the heard text must come out escaped, or a single record
// would spread over two lines.
TEST(DictationJournal, RecordsKeepTheirMembersOnOneLine) {
    TempDir tmp;
    ASSERT_TRUE(append_dictation_record_kept(tmp.path(), kept("a-d1", "ann@example.com")));
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"a-d1", "T", "line\none \"quoted\"", "en"}));
    ASSERT_TRUE(append_dictation_record_said(tmp.path(), {"a-d1", "T", "s", "t", "en", std::nullopt, std::nullopt}));
    ASSERT_TRUE(append_dictation_record_outcome(tmp.path(), {"a-d1", "T", records::JournalOutcome::Closed, std::nullopt}));
    ASSERT_TRUE(append_dictation_record_measured(tmp.path(), records::MeasuredRecord{"a-d1", "T", records::MeasuredKind::Measured, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_file(tmp.path() / "dictations.jsonl"),
              "{\"id\":\"a-d1\",\"at\":\"2025-03-07T09:05:03.042Z\",\"audio\":\"dictations/a-d1.ogg\",\"ms\":1250,"
              "\"user\":\"ann@example.com\"}\n"
              "{\"id\":\"a-d1\",\"at\":\"T\",\"heard\":\"line\\none \\\"quoted\\\"\",\"language\":\"en\"}\n"
              "{\"id\":\"a-d1\",\"at\":\"T\",\"said\":\"s\",\"text\":\"t\",\"language\":\"en\",\"app\":null,"
              "\"bundle\":null}\n"
              "{\"id\":\"a-d1\",\"at\":\"T\",\"outcome\":\"closed\"}\n"
              "{\"id\":\"a-d1\",\"at\":\"T\",\"kind\":\"measured\",\"waitMs\":null,\"cleanup\":null,"
              "\"tripped\":null,\"outcome\":null}\n");
}

// The first case ends in a newline and gets nothing extra. The second was cut mid-string, so a
// newline goes in before the new record; without it the new record would be glued to the fragment
// and both would be unreadable. The fragment itself is kept. An empty file must not gain a blank
// first line.
TEST(DictationJournal, AnExistingFileIsExtendedAndABrokenLastLineIsEndedFirst) {
    struct Case {
        std::string before;
        std::string after_prefix;
    };
    const Case cases[] = {
        {"{\"id\":\"x\"}\n", "{\"id\":\"x\"}\n"},
        {"{\"id\":\"x\",\"at\":\"cut sh", "{\"id\":\"x\",\"at\":\"cut sh\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_raw(tmp.path() / "dictations.jsonl", c.before);
        ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"b-d2", "T", "hi", "de"}));
        EXPECT_EQ(read_file(tmp.path() / "dictations.jsonl"),
                  c.after_prefix + "{\"id\":\"b-d2\",\"at\":\"T\",\"heard\":\"hi\",\"language\":\"de\"}\n")
            << c.before;
    }
}

TEST(DictationJournal, ParallelAppendersLoseNoLine) {
    TempDir tmp;
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are still running. A failed ASSERT_TRUE in here leaves only this lambda, so the threads
        // can still be joined.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string id = "p" + std::to_string(t) + "-d" + std::to_string(i);
                ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {id, "T", std::string(300, 'x'), "en"}));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(read_file(tmp.path() / "dictations.jsonl"));
    std::set<std::string> lines;
    std::string line;
    // Interleaved writes would show up as lines with a wrong first or last character. Since each
    // id is unique, 4 threads with 25 appends must give 100 distinct lines; a lost or merged line
    // lowers the size of the set.
    while (std::getline(in, line)) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        lines.insert(line);
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Five things are at stake for one forgotten id: the kept, heard and gone records are dropped
// although their appends return success, while the unsent and owner records are written in call
// order. Appending the kept record also removes the audio file that is already in place.
TEST(DictationJournal, ForgottenIdsWriteOnlyTheKindsThatSurviveAndLoseTheirAudio) {
    TempDir tmp;
    const std::string id = "forgot1-d3";
    add_forgotten_dictation_id(id);
    fs::create_directories(tmp.path() / "dictations");
    write_raw(tmp.path() / "dictations" / (id + ".ogg"), "OggS");

    ASSERT_TRUE(append_dictation_record_kept(tmp.path(), kept(id)));
    EXPECT_FALSE(fs::exists(tmp.path() / "dictations" / (id + ".ogg")));
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {id, "T", "hi", "en"}));
    ASSERT_TRUE(append_dictation_record_mark(tmp.path(), {id, "T", records::MarkKind::Gone}));
    ASSERT_TRUE(append_dictation_record_mark(tmp.path(), {id, "T", records::MarkKind::Unsent}));
    ASSERT_TRUE(append_dictation_record_owner(tmp.path(), {id, "T", records::OwnerKind::Owner, "ann"}));
    EXPECT_EQ(read_file(tmp.path() / "dictations.jsonl"),
              "{\"id\":\"forgot1-d3\",\"at\":\"T\",\"kind\":\"unsent\"}\n"
              "{\"id\":\"forgot1-d3\",\"at\":\"T\",\"kind\":\"owner\",\"user\":\"ann\"}\n");
}

// Joined unchecked to the audio folder, this id would resolve to dictations/victim.ogg and delete
// another recording. The file must survive, and as the kept record is dropped too, no journal is
// created.
TEST(DictationJournal, AForgottenIdThatIsNoFileNameDeletesNothing) {
    TempDir tmp;
    const std::string id = "../dictations/victim";
    add_forgotten_dictation_id(id);
    fs::create_directories(tmp.path() / "dictations");
    write_raw(tmp.path() / "dictations" / "victim.ogg", "OggS");
    ASSERT_TRUE(append_dictation_record_kept(tmp.path(), kept(id)));
    EXPECT_TRUE(fs::exists(tmp.path() / "dictations" / "victim.ogg"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dictations.jsonl"));
}

// The error text starts with the step that failed, followed by the system's message and number. A
// regular file in the middle of the path stops folder creation, and a directory bearing the
// journal's name stops the open.
TEST(DictationJournal, FailuresNameTheStepAndTheSystemsText) {
    TempDir tmp;
    write_raw(tmp.path() / "plain-file", "x");
    auto folder = append_dictation_record_heard(tmp.path() / "plain-file" / "data", {"c-d1", "T", "hi", "en"});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "history folder: Not a directory (os error 20)");

    fs::create_directories(tmp.path() / "d" / "dictations.jsonl");
    auto open = append_dictation_record_heard(tmp.path() / "d", {"c-d1", "T", "hi", "en"});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "history open: Is a directory (os error 21)");
}

// A full disk: the write stops part-way through the line (here inside the two bytes of "é"). The
// append fails, and the file is cut back to what it held before, so the next append, once there is
// room again, gives a journal of whole lines that is valid UTF-8.
TEST(DictationJournal, AFailedWriteLeavesNoPartialLine) {
    TempDir tmp;
    const fs::path journal = tmp.path() / "dictations.jsonl";
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"a-d1", "T", "first", "en"}));
    const std::string before = read_file(journal);
    const std::string cut_line = "{\"id\":\"a-d2\",\"at\":\"T\",\"heard\":\"caf";  // then the first byte of "é"

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the file size limit raises SIGXFSZ, which by default ends the process. Once it is
    // ignored, the write fails with an ordinary error that the append can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The limit counts from the start of the file, so the existing journal is included: 55 bytes
    // of first line, 34 of cut_line and 1 more for the first half of "é" give 90.
    small.rlim_cur = before.size() + cut_line.size() + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = append_dictation_record_heard(tmp.path(), {"a-d2", "T", "caf\u00e9 au lait", "fr"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // Checked only after the limit and handler are restored, because a failing ASSERT leaves the
    // test at once and would keep the small limit in force for the rest of the process.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "history write: File too large (os error 27)");
    EXPECT_EQ(read_file(journal), before);

    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"a-d3", "T", "third", "en"}));
    EXPECT_EQ(read_file(journal), before + "{\"id\":\"a-d3\",\"at\":\"T\",\"heard\":\"third\",\"language\":\"en\"}\n");
}

// An id has 1 to 64 characters, with 64 accepted and 65 refused, and dots, slashes and non-ASCII
// letters are refused. A line survives only if its "kind" is a string that matches exactly, so
// "Owner", the number 1, a missing kind and unparsable text all count as not surviving.
TEST(DictationJournal, HistoryIdsAndSurvivingKinds) {
    const std::pair<std::string, bool> ids[] = {
        {"18bcfe56800-d7", true}, {"A_z-09", true},   {"", false},       {std::string(64, 'a'), true},
        {std::string(65, 'a'), false}, {"a/b", false}, {"a.ogg", false}, {"é", false},
    };
    for (const auto& [id, ok] : ids) EXPECT_EQ(is_dictation_history_id(id), ok) << id;

    const std::pair<std::string, bool> lines[] = {
        {R"({"id":"a","kind":"owner"})", true},     {R"({"id":"a","kind":"unsent"})", true},
        {R"({"id":"a","kind":"deleted"})", true},   {R"({"id":"a","kind":"Owner"})", false},
        {R"({"id":"a","kind":"measured"})", false}, {R"({"id":"a"})", false},
        {R"({"id":"a","kind":1})", false},          {"not json", false},
    };
    for (const auto& [line, survives] : lines) EXPECT_EQ(kind_survives_forgetting(line), survives) << line;
}

// A dictation that could not be kept whole is given up: each of its lines is blanked where it stands
// (same length, so that nothing around it moves and a full disk needs no room for it), the lines of
// other dictations stay byte for byte, no later line for it is written, and its kept audio goes. The
// pages are told only the first time.
TEST(DictationJournal, AGivenUpDictationLeavesOnlyBlanksWhereItsLinesWere) {
    TempDir tmp;
    const fs::path journal = tmp.path() / "dictations.jsonl";
    const std::string id = "18bcfe56800-d9";
    // The other dictation's text mentions the id on purpose: blanking must go by the "id" member,
    // not by finding the id somewhere in the line.
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"other-d1", "T", "mentions 18bcfe56800-d9", "en"}));
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {id, "T", "lost words", "en"}));
    ASSERT_TRUE(append_dictation_record_said(tmp.path(), {"other-d1", "T", "s", "t", "en", std::nullopt, std::nullopt}));
    ASSERT_TRUE(append_dictation_record_kept(tmp.path(), kept(id, "ann")));
    const std::string before = read_file(journal);
    fs::create_directories(tmp.path() / "dictations");
    std::ofstream(tmp.path() / "dictations" / (id + ".ogg")) << "sound";

    auto first = give_up_dictation(tmp.path(), id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(dictation_given_up(id));
    EXPECT_FALSE(fs::exists(tmp.path() / "dictations" / (id + ".ogg")));
    const std::string after = read_file(journal);
    ASSERT_EQ(after.size(), before.size());
    std::istringstream was(before), now(after);
    std::string a, b;
    int blanked = 0;
    while (std::getline(was, a) && std::getline(now, b)) {
        ASSERT_EQ(a.size(), b.size());
        // Matches the member with its quotes, so the mention in the other dictation's text falls
        // to the unchanged branch.
        if (a.find("\"id\":\"" + id + "\"") != std::string::npos) {
            EXPECT_EQ(b, std::string(a.size(), ' '));
            ++blanked;
        } else {
            EXPECT_EQ(b, a);
        }
    }
    // The heard and kept lines of the given-up id, which are not adjacent in the journal.
    EXPECT_EQ(blanked, 2);

    // Nothing more is written for it; other dictations go on; a second give-up tells nobody.
    ASSERT_TRUE(append_dictation_record_outcome(tmp.path(), {id, "T", records::JournalOutcome::Pasted, std::nullopt}));
    // Giving up is stricter than forgetting: an owner record is still written for a forgotten id
    // but not for this one.
    ASSERT_TRUE(append_dictation_record_owner(tmp.path(), {id, "T", records::OwnerKind::Owner, "ann"}));
    ASSERT_TRUE(append_dictation_record_heard(tmp.path(), {"other-d2", "T", "next", "en"}));
    EXPECT_EQ(read_file(journal), after + "{\"id\":\"other-d2\",\"at\":\"T\",\"heard\":\"next\",\"language\":\"en\"}\n");
    auto again = give_up_dictation(tmp.path(), id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // An id that was never written is given up without a journal or with nothing of it in the journal.
    auto none = give_up_dictation(tmp.path() / "nowhere", "1-d1");
    ASSERT_TRUE(none) << none.error();
    // True means that this id is given up for the first time, not that some line was blanked.
    EXPECT_TRUE(*none);
}
