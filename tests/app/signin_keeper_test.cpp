// The program's own record of a waiting sign-in: which press waits and its address, and the pages
// that joined it answered with that press's outcome, a later press taking the wait over.
#include "app/signin_keeper.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mivo::app {
namespace {

struct Heard {
    std::vector<shell::Answer> answers;
    shell::Responder responder() {
        return shell::Responder("sign_in_join", [this](shell::Answer a) { answers.push_back(std::move(a)); });
    }
};

TEST(SignInKeeper, AJoinedPageGetsThePressesOutcomeAndALaterPressTakesTheWaitOver) {
    SignInKeeper keeper;
    Heard early;
    EXPECT_FALSE(keeper.join(early.responder())) << "joined with nothing waiting";
    EXPECT_FALSE(keeper.waiting().has_value());

    const auto google = keeper.began("google");
    keeper.address_shown("http://svc/oauth/authorize?state=a");
    ASSERT_TRUE(keeper.waiting().has_value());
    EXPECT_EQ(keeper.waiting()->provider, "google");
    EXPECT_EQ(keeper.waiting()->address, "http://svc/oauth/authorize?state=a");
    Heard first;
    ASSERT_TRUE(keeper.join(first.responder()));

    // A press on Microsoft: it waits now, without an address yet; Google's end (superseded) answers
    // the page that joined Google and leaves Microsoft's wait alone.
    const auto microsoft = keeper.began("microsoft");
    EXPECT_EQ(keeper.waiting()->provider, "microsoft");
    EXPECT_FALSE(keeper.waiting()->address.has_value());
    Heard second;
    ASSERT_TRUE(keeper.join(second.responder()));
    keeper.ended(google, shell::Answer::fail("canceled|why=superseded"));
    ASSERT_EQ(first.answers.size(), 1u);
    EXPECT_EQ(first.answers[0].failure, "canceled|why=superseded");
    EXPECT_TRUE(second.answers.empty());
    EXPECT_EQ(keeper.waiting()->provider, "microsoft");

    keeper.ended(microsoft, shell::Answer::ok_text(R"({"token":"t","user":{"id":"u"}})"));
    ASSERT_EQ(second.answers.size(), 1u);
    EXPECT_EQ(second.answers[0].kind, shell::Answer::Kind::json_text);
    EXPECT_EQ(second.answers[0].text, R"({"token":"t","user":{"id":"u"}})");
    EXPECT_FALSE(keeper.waiting().has_value());
    EXPECT_EQ(first.answers.size(), 1u);
    keeper.address_shown("http://svc/late");  // an address after the end belongs to nothing
    EXPECT_FALSE(keeper.waiting().has_value());
}

}  // namespace
}  // namespace mivo::app
