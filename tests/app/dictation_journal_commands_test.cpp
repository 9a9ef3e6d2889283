// dictation_settled and dictation_mark: argument checks before any file, time stamps, record order.
#include <gtest/gtest.h>

#include "app/dictation_journal_commands.hpp"
#include "dictation/engine/journal.hpp"
#include "core/runtime/time_format.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

// Runs the settled and mark commands of the dictation journal against a sink in memory, a virtual
// clock and a counted folder lookup. Rig hands all three over through parts(), and the tests then
// read the records the sink kept. The first tests call journal_settled_dictation and
// dictation_mark directly, while later ones register the commands in a SimApp and call them by
// name. The last test swaps in the file sink and compares the written file as a whole. A settled
// call appends the owner record first and the measured record second, and the failure tests depend
// on that order.
struct FakeJournal final : DictationJournalSink {
    std::vector<records::OwnerRecord> owners;
    std::vector<records::MeasuredRecord> measured;
    std::vector<records::MarkRecord> marks;
    bool fail_owner = false, fail_measured = false;
    // The failure switch is tested before the push, so a failed append leaves no record behind.
    // The path is ignored.
    Status append_owner(const std::filesystem::path&, const records::OwnerRecord& r) override {
        if (fail_owner) return fail("journal: disk full");
        owners.push_back(r);
        return {};
    }
    Status append_measured(const std::filesystem::path&, const records::MeasuredRecord& r) override {
        if (fail_measured) return fail("journal: disk full");
        measured.push_back(r);
        return {};
    }
    Status append_mark(const std::filesystem::path&, const records::MarkRecord& r) override {
        marks.push_back(r);
        return {};
    }
};

struct Rig {
    // Milliseconds since 1970. The tests rebuild the expected stamps from this same number.
    VirtualClock clock{1'700'000'000'000};
    std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
    // Counts the calls of data_folder, so that a test can show an argument was refused before any
    // folder was looked for.
    int folder_lookups = 0;
    bool folder_fails = false;
    JournalWrapperParts parts() {
        JournalWrapperParts p;
        p.sink = journal;
        p.clock = &clock;
        // The function keeps a pointer to this Rig, and so does p.clock to its clock. The Rig must
        // therefore outlive the parts and every app they are registered in, which is why the tests
        // declare it first.
        p.data_folder = [this]() -> Result<std::filesystem::path> {
            ++folder_lookups;
            if (folder_fails) return fail("no data folder for мив: no home");
            return std::filesystem::path("/data");
        };
        return p;
    }
};

TEST(JournalWrappers, SettledChecksTheUserFirstAndKeepsItAsGiven) {
    Rig r;
    // The members are set by position: the wait of 120 ms comes first and the failure reason,
    // unset here, last.
    records::Measured m{120, std::string("trim"), std::nullopt, std::string("pasted"), std::nullopt};
    // A user made of white space only counts as no user. The last case is not ASCII, so a check
    // for ASCII blanks alone would let it through.
    for (const char* blank : {"", "   ", "\t \t", "\xE2\x80\x83"}) {  // U+2003 EM SPACE too
        auto st = journal_settled_dictation(r.parts(), "18bcfe56800-d7", blank, m);
        ASSERT_FALSE(st.has_value()) << blank;
        EXPECT_EQ(st.error(), "no account to own the dictation");
    }
    // Four refused calls and still no lookup: the user is checked before the data folder is asked
    // for.
    EXPECT_EQ(r.folder_lookups, 0);
    // The blanks around the name do not make it blank, and they are stored too: nothing is
    // trimmed.
    ASSERT_TRUE(journal_settled_dictation(r.parts(), "18bcfe56800-d7", " ana ", m).has_value());
    ASSERT_EQ(r.journal->owners.size(), 1u);
    EXPECT_EQ(r.journal->owners[0].user, " ana ");
    EXPECT_EQ(r.journal->owners[0].at, format_utc_ms(std::int64_t{1'700'000'000'000}));
    ASSERT_EQ(r.journal->measured.size(), 1u);
    // Both records of one settled call carry the same stamp.
    EXPECT_EQ(r.journal->measured[0].at, r.journal->owners[0].at);
    EXPECT_EQ(r.journal->measured[0].wait_ms, std::optional<std::uint64_t>(120));
}

TEST(JournalWrappers, SettledFailuresStopWhereTheyHappen) {
    Rig r;
    r.folder_fails = true;
    // The folder's failure text comes back unchanged. The callback for a failed owner is left out
    // here, so it is optional.
    EXPECT_EQ(journal_settled_dictation(r.parts(), "i", "u", {}).error(), "no data folder for мив: no home");
    r.folder_fails = false;
    r.journal->fail_owner = true;
    // The owner's failure is handed on, so that the dictation is given up; the measured one is not.
    std::vector<std::string> handed;
    auto owner_failed = [&handed](const std::filesystem::path&, const std::string& why) { handed.push_back(why); };
    EXPECT_EQ(journal_settled_dictation(r.parts(), "i", "u", {}, owner_failed).error(), "journal: disk full");
    EXPECT_EQ(handed, std::vector<std::string>{"journal: disk full"});
    // A failed owner ends the call before the measured record is tried.
    EXPECT_TRUE(r.journal->measured.empty());
    r.journal->fail_owner = false;
    r.journal->fail_measured = true;
    // Now the owner is written and only the measured append fails. The call still fails, but the
    // callback is not run again, so handed stays at one entry.
    EXPECT_FALSE(journal_settled_dictation(r.parts(), "i", "u", {}, owner_failed).has_value());
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(r.journal->owners.size(), 1u);  // the owner record stays
}

TEST(JournalWrappers, MarkKinds) {
    Rig r;
    // Marks are matched exactly: another case, a trailing blank or a line end is refused, and the
    // text is repeated in the error as it was given.
    for (const char* bad : {"Gone", "gone ", "GONE", "uploaded\n", ""}) {
        auto st = dictation_mark(r.parts(), "i", bad);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), std::string("not a mark: ") + bad);
    }
    // As with the blank users, a bad mark is refused before the folder lookup.
    EXPECT_EQ(r.folder_lookups, 0);
    for (const char* good : {"gone", "unsent", "refused", "uploaded"})
        EXPECT_TRUE(dictation_mark(r.parts(), "i", good).has_value()) << good;
    ASSERT_EQ(r.journal->marks.size(), 4u);
    // Marks are kept in call order, so index 3 belongs to "uploaded", the last of the four.
    EXPECT_EQ(r.journal->marks[3].kind, records::MarkKind::Uploaded);
    r.clock.set_wall_ms(-5);  // a clock before 1970 counts as 0
    ASSERT_TRUE(dictation_mark(r.parts(), "i", "gone").has_value());
    EXPECT_EQ(r.journal->marks.back().at, format_utc_ms(std::uint64_t{0}));
}

TEST(JournalWrappers, ThroughTheDispatcher) {
    Rig r;
    testing::SimApp s([&](shell::CommandRegistry& reg) { ASSERT_TRUE(register_journal_wrappers(reg, r.parts()).has_value()); });
    auto a = s.call("main", "dictation_settled", {{"id", "x"}, {"user", "u"}, {"measured", 3}});
    // Only the start of the message is compared, as the part after the colon is the reader's own
    // account of what is wrong.
    EXPECT_TRUE(a.failure.starts_with("invalid args `measured` for command `dictation_settled`: ")) << a.failure;
    // The arguments are read in full before the body runs, so a bad `measured` stops the owner
    // record as well.
    EXPECT_TRUE(r.journal->owners.empty());
    // One member is enough for `measured`, and success answers null.
    a = s.call("main", "dictation_settled", {{"id", "x"}, {"user", "u"}, {"measured", {{"waitMs", 5}}}});
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(s.call("main", "dictation_mark", {{"id", "x"}, {"kind", "lost"}}).failure, "not a mark: lost");
}

// A dictation whose owner cannot be written is given up, and the pages are told through the events
// the program lends the journal's commands.
TEST(JournalWrappers, AnOwnerThatCannotBeWrittenIsToldToThePagesThroughTheLentEvents) {
    Rig r;
    r.journal->fail_owner = true;
    auto events = std::make_shared<AppEvents>();
    JournalWrapperParts parts = r.parts();
    // The lambda shares ownership of events, so they can be registered now and bound later, once
    // the app exists.
    parts.emit = [events](std::string_view event, json::Value payload) { events->emit(event, std::move(payload)); };
    testing::SimApp s([&](shell::CommandRegistry& reg) { ASSERT_TRUE(register_journal_wrappers(reg, parts).has_value()); });
    events->bind(s.app.get());
    auto a = s.call("main", "dictation_settled", {{"id", "18bcfe56803-da"}, {"user", "ana"}, {"measured", {{"waitMs", 5}}}});
    EXPECT_EQ(a.failure, "journal: disk full");
    const auto unkept = s.events("main", "dictation-unkept");
    ASSERT_EQ(unkept.size(), 1u);
    // The page gets the id of the call as historyId, with the same error text that the command
    // answers.
    EXPECT_EQ(unkept[0]["historyId"], "18bcfe56803-da");
    EXPECT_EQ(unkept[0]["error"], "journal: disk full");
    // The events were bound to a plain pointer and are declared before s, so they outlive the app.
    // Unbinding keeps them from pointing at an app that is gone.
    events->bind(nullptr);
}

TEST(JournalWrappers, SettledKeepsAFailureReasonThatIsAWordAndRefusesAnyOther) {
    Rig r;
    records::Measured m{0, std::nullopt, std::nullopt, std::string("failed"), std::string("no-speech")};
    ASSERT_TRUE(journal_settled_dictation(r.parts(), "18bcfe56800-d7", "ana", m).has_value());
    ASSERT_EQ(r.journal->measured.size(), 1u);
    EXPECT_EQ(r.journal->measured[0].reason, std::optional<std::string>("no-speech"));
    // Each text breaks the rule in one way: empty, capitals, a blank, a quote, a line end, and
    // last 26 letters plus 7 digits, which make 33 characters, one over the limit.
    for (const char* bad : {"", "No-Speech", "no speech", "a\"b", "\n", "abcdefghijklmnopqrstuvwxyz0123456"}) {
        m.reason = bad;
        auto st = journal_settled_dictation(r.parts(), "18bcfe56800-d7", "ana", m);
        ASSERT_FALSE(st.has_value()) << bad;
        EXPECT_EQ(st.error(), "the failure reason is not a word of at most 32 lower-case letters, digits and hyphens");
    }
    // Nothing was written for the refused ones, not even the owner.
    EXPECT_EQ(r.journal->owners.size(), 1u);
    EXPECT_EQ(r.journal->measured.size(), 1u);
}

TEST(JournalWrappers, TheFileSinkWritesTheJournalLines) {
    Rig r;
    auto data = testing::fresh_temp_dir("mivo-journal-sink") / "data";  // made by the first append
    JournalWrapperParts parts = r.parts();
    parts.sink = journal_file_sink();
    parts.data_folder = [data]() -> Result<std::filesystem::path> { return data; };
    testing::SimApp s([&](shell::CommandRegistry& reg) { ASSERT_TRUE(register_journal_wrappers(reg, parts).has_value()); });
    // The test does not move the clock, so one stamp serves for every expected line.
    const std::string at = format_utc_ms(std::int64_t{1'700'000'000'000});

    auto a = s.call("main", "dictation_settled",
                    {{"id", "18bcfe56800-d7"}, {"user", "ana \"x\""}, {"measured", {{"waitMs", 40}, {"outcome", "pasted"}}}});
    EXPECT_TRUE(a.value.is_null()) << a.failure;
    EXPECT_TRUE(s.call("main", "dictation_mark", {{"id", "18bcfe56800-d7"}, {"kind", "uploaded"}}).value.is_null());
    // A failure reason goes into the measured line, after its other members.
    auto failed = s.call("main", "dictation_settled",
                         {{"id", "18bcfe56802-d9"}, {"user", "ana"}, {"measured", {{"waitMs", 0}, {"outcome", "failed"}, {"reason", "no-speech"}}}});
    EXPECT_TRUE(failed.value.is_null()) << failed.failure;
    // A forgotten dictation keeps its owner and "unsent" lines only.
    dictation::add_forgotten_dictation_id("18bcfe56801-d8");
    // The command answers null as for any other dictation. That the measured record was left out
    // shows only in the file.
    EXPECT_TRUE(s.call("main", "dictation_settled", {{"id", "18bcfe56801-d8"}, {"user", "bo"}, {"measured", nlohmann::json::object()}})
                    .value.is_null());
    // Both marks succeed for the caller, yet only "unsent" reaches the file.
    for (const char* kind : {"gone", "unsent"})
        EXPECT_TRUE(s.call("main", "dictation_mark", {{"id", "18bcfe56801-d8"}, {"kind", kind}}).value.is_null());

    // Binary mode keeps line ends as they were written, so the comparison below is byte for byte.
    std::ifstream in(data / "dictations.jsonl", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Seven lines in call order, each starting with id, at and kind. Quotes in the user are
    // escaped. An unset cleanup or tripped is written as null, but an unset reason is left out
    // altogether.
    EXPECT_EQ(text,
              R"({"id":"18bcfe56800-d7","at":")" + at + R"(","kind":"owner","user":"ana \"x\""})" "\n"
              R"({"id":"18bcfe56800-d7","at":")" + at + R"(","kind":"measured","waitMs":40,"cleanup":null,"tripped":null,"outcome":"pasted"})" "\n"
              R"({"id":"18bcfe56800-d7","at":")" + at + R"(","kind":"uploaded"})" "\n"
              R"({"id":"18bcfe56802-d9","at":")" + at + R"(","kind":"owner","user":"ana"})" "\n"
              R"({"id":"18bcfe56802-d9","at":")" + at + R"(","kind":"measured","waitMs":0,"cleanup":null,"tripped":null,"outcome":"failed","reason":"no-speech"})" "\n"
              R"({"id":"18bcfe56801-d8","at":")" + at + R"(","kind":"owner","user":"bo"})" "\n"
              R"({"id":"18bcfe56801-d8","at":")" + at + R"(","kind":"unsent"})" "\n");

    // A data folder that cannot be made fails the command with the journal's text.
    std::ofstream(data.parent_path() / "file") << "x";
    // The parent of this folder is a regular file, so the folder cannot be created.
    parts.data_folder = [data]() -> Result<std::filesystem::path> { return data.parent_path() / "file" / "data"; };
    EXPECT_TRUE(dictation_mark(parts, "x", "gone").error().starts_with("history folder: ")) ;
    std::filesystem::remove_all(data.parent_path());
}

}  // namespace
}  // namespace mivo::app
