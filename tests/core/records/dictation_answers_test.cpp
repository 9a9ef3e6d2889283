/*
 * Checks the answers given about microphones, window text, deliveries, forgotten lines and unsent
 * entries. Plain structs go into the writers and the whole text is compared, so key order and
 * nulls are fixed too. Helpers whose results land in those structs, for entry names, history ids
 * and wall-clock durations, are run with their edge cases. In these answers an absent value is
 * written as null, which keeps it distinct from an empty list.
 */
#include "core/records/dictation_answers.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;

// A name that occurs once stays as it is. A shared one gets its place and the total, counted per
// name in list order, so the three A's among five devices become 1, 2 and 3 of 3. A device without
// a name is shown as "?" and is numbered like the others.
TEST(Mics, EntriesNumberSharedNames) {
    using Names = std::vector<std::optional<std::string>>;
    using Entries = std::vector<std::string>;
    EXPECT_EQ(mic_entries({}), Entries{});
    EXPECT_EQ(mic_entries(Names{"Microphone", "Microphone"}), (Entries{"Microphone (1 of 2)", "Microphone (2 of 2)"}));
    EXPECT_EQ(mic_entries(Names{std::nullopt, std::nullopt}), (Entries{"? (1 of 2)", "? (2 of 2)"}));
    EXPECT_EQ(mic_entries(Names{std::nullopt}), (Entries{"?"}));
    EXPECT_EQ(mic_entries(Names{"A", "B", "A", std::nullopt, "A"}),
              (Entries{"A (1 of 3)", "B", "A (2 of 3)", "?", "A (3 of 3)"}));
}

TEST(Mics, Answers) {
    EXPECT_EQ(write_mics_answer(Mics{}), R"({"default":null,"devices":[]})");
    Mics m{"Microphone", mic_entries({"Microphone", "Microphone"})};
    // The raw string needs the j delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one. The default stays the bare name, without a
    // number.
    EXPECT_EQ(write_mics_answer(m), R"j({"default":"Microphone","devices":["Microphone (1 of 2)","Microphone (2 of 2)"]})j");
}

TEST(WindowWordsAndBeforeCursor, Answers) {
    EXPECT_EQ(write_window_words_answer(WindowWords{std::nullopt, 12, 0, false}),
              R"({"words":null,"ms":12,"nodes":0,"cut":false})");
    EXPECT_EQ(write_window_words_answer(WindowWords{std::vector<std::string>{"Mivo", "Ana"}, 150, 4000, true}),
              R"({"words":["Mivo","Ana"],"ms":150,"nodes":4000,"cut":true})");
    // An empty list means words were looked for and none came back; it must stay [] and not turn
    // into the null of the first case.
    EXPECT_EQ(write_window_words_answer(WindowWords{std::vector<std::string>{}, 3, 1, false}),
              R"({"words":[],"ms":3,"nodes":1,"cut":false})");
    EXPECT_EQ(write_before_cursor_answer(BeforeCursor{std::nullopt, 4}), R"({"text":null,"ms":4})");
    EXPECT_EQ(write_before_cursor_answer(BeforeCursor{"Dear Ana,\n", 2}), R"({"text":"Dear Ana,\n","ms":2})");
}

TEST(Delivered, NothingFocusedAndPasted) {
    Delivered none;
    // The time is written in hex and the second number as four hex digits, so 0x1f becomes 001f.
    none.id = delivery_history_id(1700000000000, 0x1f);
    none.outcome = DeliveredOutcome::Card;
    // The start lies 500 ms after the end, and the wait becomes 0 instead of wrapping round to a
    // huge unsigned number.
    none.wait_ms = wall_ms_between(1700000000500, 1700000000000);  // released "in the future"
    none.target_ms = 3;
    none.why = "nothing has the focus";
    none.method = DeliveryMethod::None;
    EXPECT_EQ(write_delivery_measure(none),
              R"({"id":"18bcfe56800-001f","outcome":"card","waitMs":0,"targetMs":3,"pasteMs":null,"app":null,)"
              R"("role":null,"why":"nothing has the focus","method":"none","notAllowed":false,"historyError":null})");

    // The values are given by position, so a reordered field in the struct would shift them; three
    // neighbouring numbers are wait, target and paste time.
    Delivered pasted{"18bcfe56800-d7", DeliveredOutcome::Pasted, wall_ms_between(1700000000000, 1700000000420),
                     8,                12,                     "WINWORD.EXE",
                     "caret",          std::nullopt,             DeliveryMethod::FieldPaste,
                     false,            "the journal is full"};
    EXPECT_EQ(write_delivery_measure(pasted),
              R"({"id":"18bcfe56800-d7","outcome":"pasted","waitMs":420,"targetMs":8,"pasteMs":12,)"
              R"("app":"WINWORD.EXE","role":"caret","why":null,"method":"field_paste","notAllowed":false,)"
              R"("historyError":"the journal is full"})");
}

TEST(Delivered, WallDurations) {
    EXPECT_EQ(wall_ms_between(100, 350), 250u);
    EXPECT_EQ(wall_ms_between(350, 100), 0u);
    // Each end is raised to 0 before subtracting, so this gives 50 and not 150.
    EXPECT_EQ(wall_ms_between(-100, 50), 50u);  // before 1970 reads as 0
    EXPECT_EQ(wall_ms_between(-100, -50), 0u);
}

TEST(ForgottenAndUnsent, Answers) {
    EXPECT_EQ(write_forget_answer(Forgotten{3, true}), R"({"lines":3,"audio":true})");
    EXPECT_EQ(write_unsent_answer(UnsentAnswer{}), R"({"unsent":[],"deletes":[],"nextDueMs":null})");
    UnsentAnswer a;
    UnsentEntry e;
    e.id = "i1";
    e.user = "ana";
    e.said_at = "2023-11-14T22:13:20.123Z";
    e.heard = "h";
    // The entry is copied twice and only the second id is changed, so both share the same
    // remaining text.
    a.unsent = {e, e};
    a.unsent[1].id = "i2";
    a.deletes = {DeleteEntry{"i0", std::nullopt}, DeleteEntry{"i9", "bob"}};
    a.next_due_ms = 1700000600000;
    // Begins with the quote that closes the id, since the expected text is joined as the id's
    // opening part, the bare id and then this tail.
    const std::string entry_tail =
        R"(","user":"ana","saidAt":"2023-11-14T22:13:20.123Z","heard":"h","pasted":null,"language":null,"ms":null,)"
        R"("audio":null,"waitMs":null,"cleanup":null,"tripped":null,"outcome":null})";
    EXPECT_EQ(write_unsent_answer(a), R"({"unsent":[{"id":"i1)" + entry_tail + R"(,{"id":"i2)" + entry_tail +
                                          R"(],"deletes":[{"id":"i0","user":null},{"id":"i9","user":"bob"}],)"
                                          R"("nextDueMs":1700000600000})");
}
