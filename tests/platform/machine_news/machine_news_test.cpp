// Machine news: the end flags, the login manager's signals, the set-once receiver and the listener's
// thread.
#include "platform/machine_news/machine_news.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace mivo::news {
namespace {

// The names follow an order of their own, not the order in which the bits are joined: kEndLogOff |
// kEndCloseApp still reads "close_app+log_off". Zero and a value without a named bit, such as 0x2,
// both give no text.
TEST(SessionEndFlags, NamesInOrderJoinedByPlus) {
    EXPECT_EQ(session_end_flags(0), std::nullopt);
    EXPECT_EQ(session_end_flags(kEndCritical | kEndLogOff), "critical+log_off");
    EXPECT_EQ(session_end_flags(kEndLogOff | kEndCloseApp), "close_app+log_off");
    EXPECT_EQ(session_end_flags(0x2), std::nullopt);
}

TEST(LoginManagerNews, SignalsBecomeNews) {
    struct Case {
        const char* member;
        std::optional<bool> flag;
        const char* removed;
        std::optional<NewsItem> news;
    };
    // The call below passes c2 as the program's own session. SessionRemoved for c2 is therefore
    // news, while the same signal for c7 is not. PrepareForSleep without its flag says neither
    // suspend nor resume, so it yields nothing.
    const Case cases[] = {
        {"PrepareForSleep", true, "", NewsItem{"suspend", std::nullopt}},
        {"PrepareForSleep", false, "", NewsItem{"resume", std::nullopt}},
        {"PrepareForShutdown", true, "", NewsItem{"session_ending", std::nullopt}},
        {"PrepareForShutdown", false, "", NewsItem{"session_cancelled", std::nullopt}},
        {"SessionRemoved", std::nullopt, "c2", NewsItem{"session_ended", "log_off"}},
        {"SessionRemoved", std::nullopt, "c7", std::nullopt},
        {"SessionNew", std::nullopt, "c2", std::nullopt},
        {"PrepareForSleep", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(login_manager_news(c.member, c.flag, c.removed, "c2"), c.news);
    }
    EXPECT_EQ(login_manager_news("SessionRemoved", std::nullopt, "", ""), std::nullopt);
}

// Delivers two items and returns, so the count that the test waits for is exact.
class ScriptedListener final : public NewsListener {
public:
    void run(const std::function<void(NewsItem)>& deliver) override {
        deliver({"suspend", std::nullopt});
        deliver({"session_ending", "critical"});
    }
};

TEST(MachineNews, FirstReceiverStaysAndHearsTheListenerOnItsThread) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<NewsItem> heard;
    start_machine_news(
        [&](std::string_view what, const std::optional<std::string>& detail) {
            std::lock_guard g(m);
            heard.push_back({std::string(what), detail});
            cv.notify_all();
        },
        std::make_shared<ScriptedListener>());
    {
        std::unique_lock lk(m);
        // The wait gives up the lock so that the receiver can add items, and its condition also
        // covers items that came before the wait began.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return heard.size() == 2; }));
    }
    set_news_receiver([](std::string_view, const std::optional<std::string>&) { FAIL() << "replaced"; });
    // Runs the receiver before it returns, so heard is read below without a wait. The lock of the
    // block above must be gone by now, as the receiver takes the same mutex.
    deliver_news("resume", std::nullopt);
    std::lock_guard g(m);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[1], (NewsItem{"session_ending", "critical"}));
    EXPECT_EQ(heard[2].what, "resume");
}

TEST(MachineNews, NewsThatTheSessionEndsAlsoRunsTheSessionEndAction) {
    static std::vector<std::string> acted;  // the action stays for the life of the process
    set_session_end_action([](std::string_view what) { acted.emplace_back(what); });
    set_session_end_action([](std::string_view) { FAIL() << "replaced"; });
    for (const char* what : {"suspend", "session_ending", "session_cancelled", "resume", "session_ended"})
        deliver_news(what, std::nullopt);
    // Of the five items delivered, just the two that mean the end has come reach the action, in
    // order; session_cancelled does not.
    EXPECT_EQ(acted, (std::vector<std::string>{"session_ending", "session_ended"}));
}

}  // namespace
}  // namespace mivo::news
