/*
 * Checks the JSON text written in answer to questions about notices, offers and a card, and the
 * rule that decides whether a window is in front. The texts are compared whole, so key order and
 * spacing count. offer_front is given three questions as callables, which lets the test watch both
 * its verdict and which questions it asked.
 */
#include "core/records/window_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mivo::records;

TEST(Notices, FixedAnswers) {
    EXPECT_EQ(write_permission_status(NoticeStatus{}),
              R"({"canPrompt":false,"canAlert":false,"canBreakFocus":false,"status":"unsupported"})");
    EXPECT_EQ(write_notice_request_answer(NoticeGrant{}), R"({"granted":false,"status":"unsupported"})");
}

TEST(OfferState, Answer) {
    EXPECT_EQ(write_offer_state_answer(OfferState{false, true}), R"({"front":false,"recording":true})");
    EXPECT_EQ(write_offer_state_answer(OfferState{true, false}), R"({"front":true,"recording":false})");
}

TEST(OfferState, FrontQuestionsInOrder) {
    using R = mivo::Result<bool>;
    const R yes = true, no = false, broken = mivo::fail("window gone");
    struct Case {
        R visible, minimized, focused;
        bool front;
        // The letters record the calls in order. A window that is not visible or is minimized
        // settles the matter, and the later questions are not asked.
        const char* asked;
    } cases[] = {
        {yes, no, yes, true, "vmf"},
        {no, no, yes, false, "v"},
        {broken, no, yes, false, "v"},
        {yes, yes, yes, false, "vm"},
        {yes, broken, yes, true, "vmf"},  // a failed "minimized" counts as not minimized
        {yes, no, no, false, "vmf"},
        {yes, no, broken, false, "vmf"},
    };
    for (const auto& c : cases) {
        std::string asked;
        // The comma operator notes the letter first and then returns the prepared result.
        bool front = offer_front([&] { return asked += 'v', c.visible; }, [&] { return asked += 'm', c.minimized; },
                                 [&] { return asked += 'f', c.focused; });
        EXPECT_EQ(front, c.front) << c.asked;
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(Card, SubjectAndChoice) {
    // Having no subject is written as the JSON word null, not as an empty object.
    EXPECT_EQ(write_card_subject(std::nullopt), "null");
    EXPECT_EQ(write_card_subject(CardSubject{"ev-1", "Weekly sync", "Zoom"}),
              R"({"id":"ev-1","title":"Weekly sync","app":"Zoom"})");
    EXPECT_EQ(write_card_choice(CardChoice{"ev-1", "record", "Zoom"}), R"({"id":"ev-1","action":"record","app":"Zoom"})");
}
