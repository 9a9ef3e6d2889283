// The loopback listener: pages byte for byte, the query record, the ports, and the wait's outcomes
// (callback, other paths, idle and partial connections, a newer flow, the time limit).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/signin/callback_listener.hpp"
#include "tests/service/signin/loopback_client.hpp"

namespace mivo::service {
namespace {

using testing::LoopbackClient;
using testing::PortHolder;
using namespace std::chrono_literals;

TEST(FormUrlDecode, Values) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b%20c", "a b c"},
        {"%41%4a%4A", "AJJ"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"x%2", "x%2"},
        {"%21", "!"},
        {"%\xC3\xA9", "%\xC3\xA9"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%C3", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_url_decode(in), out) << in;
}

TEST(CallbackTarget, QueryKeys) {
    struct Case {
        std::string target;
        std::string query;
        std::optional<std::string> code, state, message, error;
    };
    const std::vector<Case> cases = {
        {"/callback", "", {}, {}, {}, {}},
        {"/callback?", "", {}, {}, {}, {}},
        {"/callback?code=a%2Bb&state=s+1", "code=a%2Bb&state=s+1", "a+b", "s 1", {}, {}},
        {"/callback?code=1&code=2&&state", "code=1&code=2&&state", "2", "", {}, {}},
        {"/callback?error=access_denied", "error=access_denied", {}, {}, "access_denied", "access_denied"},
        {"/callback?error_description=No&error=e", "error_description=No&error=e", {}, {}, "No", "e"},
        {"/callback?error=e&error_description=No", "error=e&error_description=No", {}, {}, "No", "e"},
        {"/callback?link_error=L&slack_error=S", "link_error=L&slack_error=S", {}, {}, "L", {}},
        {"/callback?Code=x&CODE=y", "Code=x&CODE=y", {}, {}, {}, {}},
        {"/callback/more?a=b?c&code=z", "a=b?c&code=z", "z", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        CallbackParams p = parse_callback_target(c.target);
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.message, c.message);
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(CallbackTarget, SecondWordOfTheRequest) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"GET /callback?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "/callback?x=1"},
        {"  \r\n\tPOST   /x", "/x"},
        {"GET\xE3\x80\x80/ideographic\xC2\xA0rest", "/ideographic"},
        {"GET", std::nullopt},
        {"", std::nullopt},
        {" \r\n ", std::nullopt},
    };
    for (const auto& [request, target] : cases) EXPECT_EQ(request_target(request), target) << request;
}

TEST(CallbackPages, BytesOfEveryPage) {
    struct Case {
        const DoorPages& pages;
        std::size_t ok, failed;
        std::string ok_sentence;
    };
    const std::vector<Case> cases = {
        {sign_in_pages(), 360, 369, "Mivo is finishing signing you in. You can close this tab."},
        {identities_pages(), 362, 361, "Mivo is adding this way to sign in. You can close this tab."},
        {slack_pages(), 352, 369, "Mivo is connecting Slack. You can close this tab."},
        {teams_pages(), 362, 379, "Mivo is connecting Microsoft Teams. You can close this tab."},
        {calendar_pages(), 360, 376, "Mivo is connecting your calendar. You can close this tab."},
    };
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n<!doctype html><html "
        "lang=en><meta charset=utf-8><title>Mivo</title><body style=\"background:#0e0f13;color:#e8e6e1;font:16px/1.6 "
        "-apple-system,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\"><p>";
    EXPECT_EQ(callback_page("").size(), 303u);
    for (const Case& c : cases) {
        EXPECT_EQ(c.pages.path, "/callback");
        EXPECT_EQ(c.pages.ok, head + c.ok_sentence + "</p>");
        EXPECT_EQ(c.pages.ok.size(), c.ok);
        EXPECT_EQ(c.pages.failed.size(), c.failed);
    }
    EXPECT_EQ(kNotFoundAnswer.size(), 45u);
}

TEST(LoopbackPorts, FirstFreePortInListOrder) {
    const std::vector<std::uint16_t> ports = {PortHolder::free_port(), PortHolder::free_port(), PortHolder::free_port()};
    PortHolder taken(ports[0]);
    ASSERT_TRUE(taken.held());
    auto listener = open_loopback_listener(ports);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->port(), ports[1]);
}

TEST(LoopbackPorts, AllCallbackPortsBusy) {
    std::vector<std::unique_ptr<PortHolder>> holders;  // a port held elsewhere is busy all the same
    for (auto p : kCallbackPorts) holders.push_back(std::make_unique<PortHolder>(p));
    auto listener = open_loopback_listener();
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(),
              "Mivo could not open a port to finish (tried 53170, 53171, 53172, 53173, 53174). Another copy of Mivo may "
              "already be waiting.");
}

TEST(SameSecret, ComparesWholeBytes) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "ab"));
    EXPECT_FALSE(same_secret("", "a"));
}

// One wait on its own thread, on a fresh port of the system's choosing.
class Wait {
public:
    Wait(FlowGeneration& cell, const DoorPages& pages, Clock& clock, std::chrono::nanoseconds limit = 300s) {
        auto start = cell.bump();
        const std::uint16_t port = PortHolder::free_port();
        const std::vector<std::uint16_t> ports{port};
        auto listener = open_loopback_listener(ports);
        EXPECT_TRUE(listener);
        port_ = listener->port();
        WaitRequest req{std::move(*listener), limit, &pages, "waiting timed out", &cell, std::move(start), &clock};
        result_ = std::async(std::launch::async, [req = std::move(req)]() mutable { return await_sign_in_callback(std::move(req)); });
    }
    std::uint16_t port() const { return port_; }
    Result<CallbackParams> get() { return result_.get(); }
    bool ended_within(std::chrono::milliseconds d) { return result_.wait_for(d) == std::future_status::ready; }

private:
    std::uint16_t port_ = 0;
    std::future<Result<CallbackParams>> result_;
};

TEST(CallbackWait, OtherPathsIdleAndSilentConnectionsDoNotEndIt) {
    FlowGeneration cell;
    Wait wait(cell, sign_in_pages(), system_clock());

    LoopbackClient idle(wait.port());  // sends nothing and stays open
    ASSERT_TRUE(idle.connected());
    {
        LoopbackClient silent(wait.port());
        silent.close();  // closed without a byte: dropped unanswered
    }
    LoopbackClient icon(wait.port());
    icon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(icon.read_all(), kNotFoundAnswer);
    EXPECT_FALSE(wait.ended_within(50ms));

    // The callback's header arrives in two pieces; its query is taken as it came.
    LoopbackClient browser(wait.port());
    browser.send("GET /callback?code=c0de&state=st%41te HTTP/1.1\r\n");
    browser.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), sign_in_pages().ok);
    auto r = wait.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->query, "code=c0de&state=st%41te");
    EXPECT_EQ(r->code, "c0de");
    EXPECT_EQ(r->state, "stAte");
}

TEST(CallbackWait, MessageGetsTheFailedPageAndThePortIsFreedAfter) {
    FlowGeneration cell;
    Wait wait(cell, teams_pages(), system_clock());
    const std::uint16_t port = wait.port();
    LoopbackClient browser(port);
    browser.send("POST /callback?error=denied HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(browser.read_all(), teams_pages().failed);
    auto r = wait.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "denied");
    LoopbackClient late(port);
    EXPECT_FALSE(late.connected()) << "a browser that comes later is refused";
}

TEST(CallbackWait, NewerFlowOfTheSameFamilyEndsIt) {
    FlowGeneration mine, other;
    Wait wait(mine, sign_in_pages(), system_clock());
    other.bump();
    EXPECT_FALSE(wait.ended_within(50ms)) << "another family does not disturb it";
    mine.bump();
    auto r = wait.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "canceled|why=superseded");
}

TEST(CallbackWait, TimeLimitEndsItWithTheFlowsText) {
    FlowGeneration cell;
    VirtualClock clock;
    Wait wait(cell, sign_in_pages(), clock);
    ASSERT_TRUE(clock.await_waiters(1));
    LoopbackClient idle(wait.port());
    idle.send("GET /call");  // an unfinished header does not hold the wait either
    clock.advance(299s);
    EXPECT_FALSE(wait.ended_within(20ms));
    clock.advance(1s);
    auto r = wait.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "waiting timed out");
}

}  // namespace
}  // namespace mivo::service
