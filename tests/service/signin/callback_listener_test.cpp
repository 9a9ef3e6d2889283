// The loopback listener: pages byte for byte, the query record, the ports, and the wait's outcomes
// (callback, other paths, idle and partial connections, a newer flow, the time limit).
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "service/signin/callback_listener.hpp"
#include "tests/service/signin/loopback_client.hpp"

namespace mivo::service {
namespace {

using testing::LoopbackClient;
using testing::PortHolder;
using namespace std::chrono_literals;

// Decoding is lenient: a plus becomes a space, and a percent sign without two hex digits after it
// stays as text, as in "%4" or "%zz". Bytes that do not form valid UTF-8 once decoded come out as
// U+FFFD (EF BF BD), so "%C3" alone is replaced while "%C3%A9" is kept.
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

// The target is split at its first question mark, so "/callback/more?a=b?c&code=z" yields the
// query "a=b?c&code=z". The parser does not judge the path. Keys are case-sensitive, a repeated
// key takes its last value, and a key without "=" is present but empty.
TEST(CallbackTarget, QueryKeys) {
    struct Case {
        std::string target;
        std::string query;
        // An absent key (nullopt) differs from an empty one. error is filled from the plain
        // "error" key alone, while message also takes error_description and the prefixed keys such
        // as slack_error.
        std::optional<std::string> code, state, message, error;
    };
    // error_description wins over error for the message in whichever order they arrive. With
    // link_error=L and slack_error=S the message is "L", and error stays unset because neither key
    // is the plain one.
    const std::vector<Case> cases = {
        {"/callback", "", {}, {}, {}, {}},
        {"/callback?", "", {}, {}, {}, {}},
        {"/callback?code=a%2Bb&state=s+1", "code=a%2Bb&state=s+1", "a+b", "s 1", {}, {}},
        {"/callback?code=1&code=2&&state", "code=1&code=2&&state", "2", "", {}, {}},
        {"/callback?error=access_denied", "error=access_denied", {}, {}, "access_denied", "access_denied"},
        {"/callback?error_description=No&error=e", "error_description=No&error=e", {}, {}, "No", "e"},
        {"/callback?error=e&error_description=No", "error=e&error_description=No", {}, {}, "No", "e"},
        {"/callback?link_error=L&slack_error=S", "link_error=L&slack_error=S", {}, {}, "L", {}},
        {"/callback?calendar_claim=c&calendar_error=no", "calendar_claim=c&calendar_error=no", {}, {}, "no", {}},
        {"/callback?teams_error=T", "teams_error=T", {}, {}, "T", {}},
        {"/callback?mailbox_error=M", "mailbox_error=M", {}, {}, "M", {}},
        {"/callback?link_claim=c&error=access_denied", "link_claim=c&error=access_denied", {}, {}, "access_denied", "access_denied"},
        {"/callback?Code=x&CODE=y", "Code=x&CODE=y", {}, {}, {}, {}},
        {"/callback/more?a=b?c&code=z", "a=b?c&code=z", "z", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        CallbackParams p = parse_callback_target(c.target);
        // query stays undecoded, so "a%2Bb" is still escaped here while code holds "a+b".
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.message, c.message);
        EXPECT_EQ(p.error, c.error);
    }
}

// The method is not checked and leading whitespace is skipped. Unicode spaces split words too:
// U+3000 ends "GET" and U+00A0 ends the target. With fewer than two words there is no target at
// all, not an empty one.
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
        // A reference, not a copy, so the page objects must outlive the vector. The waits below
        // also keep a pointer to the pages they serve.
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
    // The header has no Content-Length; Connection: close tells the browser that the body ends
    // when the connection does. A server that left the connection open would leave the page
    // unfinished.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n<!doctype html><html "
        "lang=en><meta charset=utf-8><title>Mivo</title><body style=\"background:#0e0f13;color:#e8e6e1;font:16px/1.6 "
        "-apple-system,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\"><p>";
    // The frame without a sentence is 303 bytes, so each size can be checked by hand: the sign-in
    // sentence has 57 characters, and 303 + 57 = 360.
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
    // Stays in scope to the end of the test, so the first port is busy when the listener tries it.
    // Landing on ports[2] would mean the list order was not kept.
    PortHolder taken(ports[0]);
    ASSERT_TRUE(taken.held());
    auto listener = open_loopback_listener(ports);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->port(), ports[1]);
}

TEST(LoopbackPorts, AllPortsBusy) {
    // Five ports of the test's own, each held as another program would hold it.
    std::vector<std::unique_ptr<PortHolder>> holders;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 5; ++i) {
        // Port 0 lets the system choose, and port() then tells which one it was. All holders stay
        // alive in the vector, so no port is released before the listener has tried the list.
        holders.push_back(std::make_unique<PortHolder>(0));
        ASSERT_TRUE(holders.back()->held());
        ports.push_back(holders.back()->port());
    }
    auto listener = open_loopback_listener(ports);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(), "Mivo could not open a port to finish (tried " + std::to_string(ports[0]) + ", " +
                                    std::to_string(ports[1]) + ", " + std::to_string(ports[2]) + ", " +
                                    std::to_string(ports[3]) + ", " + std::to_string(ports[4]) +
                                    "). Another copy of Mivo may already be waiting.");
    // The program's own list, in its order.
    EXPECT_EQ(ports_busy_text(kCallbackPorts),
              "Mivo could not open a port to finish (tried 53170, 53171, 53172, 53173, 53174). Another copy of Mivo may "
              "already be waiting.");
}

// The given order is kept and not sorted, and 0 is a valid entry. Parsing is strict: one bad
// entry, an empty one or a stray space rejects the whole text, and the error quotes all of it.
TEST(LoopbackPorts, CallerChosenPortList) {
    const std::vector<std::uint16_t> usual(kCallbackPorts.begin(), kCallbackPorts.end());
    // Empty text is no error at this level: it gives the usual list. callback_ports_choice is what
    // adds a note about it.
    EXPECT_EQ(callback_ports_from_text(""), Result<std::vector<std::uint16_t>>(usual));
    EXPECT_EQ(callback_ports_from_text("0"), Result<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0}));
    EXPECT_EQ(callback_ports_from_text("65535,1,53170"),
              Result<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{65535, 1, 53170}));
    for (const char* wrong : {"65536", "-1", "1,,2", "1,", ",1", " 1", "1 ", "0x10", "53170;53171", "port"}) {
        auto ports = callback_ports_from_text(wrong);
        ASSERT_FALSE(ports) << wrong;
        EXPECT_EQ(ports.error(), "MIVO_CALLBACK_PORTS is \"" + std::string(wrong) +
                                     "\", which is not a list of port numbers (0 to 65535, split by commas)")
            << wrong;
    }
}

// MIVO_CALLBACK_PORTS as a person sets it: a list is taken as it stands; empty or wrong, the usual
// ports with one line that says what was wrong and where the program waits instead.
TEST(LoopbackPorts, TheSwitchSaysWhatWasWrongAndWaitsOnTheUsualPorts) {
    const std::vector<std::uint16_t> usual(kCallbackPorts.begin(), kCallbackPorts.end());
    // A null pointer stands for a variable that is not set, which is the one way to get the usual
    // ports without a note.
    auto unset = callback_ports_choice(nullptr);
    EXPECT_EQ(unset.ports, usual);
    EXPECT_EQ(unset.note, std::nullopt);
    auto chosen = callback_ports_choice("0,53999");
    EXPECT_EQ(chosen.ports, (std::vector<std::uint16_t>{0, 53999}));
    EXPECT_EQ(chosen.note, std::nullopt);
    auto empty = callback_ports_choice("");
    EXPECT_EQ(empty.ports, usual);
    EXPECT_EQ(empty.note, "MIVO_CALLBACK_PORTS is set but empty; waiting on the usual ports (53170 to 53174)");
    // A partly good list is not salvaged: "53170,x" falls back to all the usual ports, not to
    // 53170 alone.
    for (const char* wrong : {"53170,x", "1,,2", "70000"}) {
        auto bad = callback_ports_choice(wrong);
        EXPECT_EQ(bad.ports, usual) << wrong;
        EXPECT_EQ(bad.note, "MIVO_CALLBACK_PORTS is \"" + std::string(wrong) +
                                "\", which is not a list of port numbers (0 to 65535, split by commas); waiting on "
                                "the usual ports (53170 to 53174) instead")
            << wrong;
    }
}

TEST(LoopbackPorts, ZeroTakesAnyFreePort) {
    const std::vector<std::uint16_t> any{0};
    // Both listeners are open at the same time, which is why their ports must differ. port() has
    // to report the port really bound, not the 0 that was asked for.
    auto one = open_loopback_listener(any);
    auto two = open_loopback_listener(any);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->port(), 0);
    EXPECT_NE(one->port(), two->port());
    // Connecting works although neither serve() nor a wait has been started: opening the listener
    // is enough.
    LoopbackClient client(one->port());
    EXPECT_TRUE(client.connected());
}

// Lengths count as well as bytes, so a prefix such as "ab" does not match "abc". Two empty strings
// are equal.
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
    // The listener is opened on the caller's thread, so port() can be used as soon as the
    // constructor returns. If opening fails, result_ stays without a task and started() is false;
    // tests check that before calling get().
    Wait(FlowGeneration& cell, const DoorPages& pages, Clock& clock, std::chrono::nanoseconds limit = 300s,
         std::shared_ptr<OpenerFailure> opener = nullptr) {
        // Taken before the thread starts, so a bump() made right after construction already counts
        // as a newer flow.
        auto start = cell.bump();
        const std::vector<std::uint16_t> any{0};
        auto listener = open_loopback_listener(any);
        if (!listener) return;
        // Must be read before the listener is moved into the request below.
        port_ = listener->port();
        // The request holds plain pointers to the pages, the cell and the clock. Tests declare the
        // cell and clock before the Wait, so they are destroyed after it, and the destructor of a
        // std::async future blocks until the task has ended.
        WaitRequest req{std::move(*listener), limit, &pages, "waiting timed out", &cell, std::move(start), &clock,
                        std::move(opener)};
        // launch::async is needed: a deferred task would run only inside get(), and ended_within()
        // would never see it ready. The lambda is mutable so that the captured request can be
        // moved out.
        result_ = std::async(std::launch::async, [req = std::move(req)]() mutable { return await_sign_in_callback(std::move(req)); });
    }
    bool started() const { return result_.valid(); }
    std::uint16_t port() const { return port_; }
    // Blocks until the wait ends. It can be called once, since get() leaves the future empty.
    Result<CallbackParams> get() { return result_.get(); }
    // Measured in real time, even when the wait itself runs on a VirtualClock.
    bool ended_within(std::chrono::milliseconds d) { return result_.wait_for(d) == std::future_status::ready; }

private:
    std::uint16_t port_ = 0;
    std::future<Result<CallbackParams>> result_;
};

TEST(CallbackWait, OtherPathsIdleAndSilentConnectionsDoNotEndIt) {
    FlowGeneration cell;
    Wait wait(cell, sign_in_pages(), system_clock());
    ASSERT_TRUE(wait.started());

    LoopbackClient idle(wait.port());  // sends nothing and stays open
    ASSERT_TRUE(idle.connected());
    {
        LoopbackClient silent(wait.port());
        silent.close();  // closed without a byte: dropped unanswered
    }
    LoopbackClient icon(wait.port());
    icon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(icon.read_all(), kNotFoundAnswer);
    // The 404 has been sent and one connection is still idle, yet the wait must go on.
    EXPECT_FALSE(wait.ended_within(50ms));

    // The callback's header arrives in two pieces; its query is taken as it came.
    LoopbackClient browser(wait.port());
    browser.send("GET /callback?code=c0de&state=st%41te HTTP/1.1\r\n");
    browser.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), sign_in_pages().ok);
    auto r = wait.get();
    ASSERT_TRUE(r) << r.error();
    // The query keeps "%41" as sent, while the decoded state turns it into "A", giving "stAte".
    EXPECT_EQ(r->query, "code=c0de&state=st%41te");
    EXPECT_EQ(r->code, "c0de");
    EXPECT_EQ(r->state, "stAte");
}

TEST(CallbackWait, HalfOpenConnectionsDoNotKeepTheBrowserOut) {
    // Anyone on the machine can connect: here many connections each send part of a request and
    // then nothing. The browser, which sends its whole request at once, still gets its page.
    FlowGeneration cell;
    Wait wait(cell, sign_in_pages(), system_clock());
    ASSERT_TRUE(wait.started());
    std::vector<std::unique_ptr<LoopbackClient>> crowd;
    // Ten times the connection limit, so room for the browser can come only from dropping earlier
    // connections.
    for (std::size_t i = 0; i < 10 * kCallbackConnections; ++i) {
        crowd.push_back(std::make_unique<LoopbackClient>(wait.port()));
        ASSERT_TRUE(crowd.back()->connected());
        crowd.back()->send("GET /callback?co");
    }
    LoopbackClient browser(wait.port());
    browser.send("GET /callback?code=c0de&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), sign_in_pages().ok);
    auto r = wait.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, "c0de");
    // The oldest of them were closed to make room, unanswered.
    EXPECT_EQ(crowd.front()->read_all(), "");
}

// A callback that carries a message gets the failed page, yet the wait still returns a value, not
// an error: the caller has to look at message. The POST method makes no difference.
TEST(CallbackWait, MessageGetsTheFailedPageAndThePortIsFreedAfter) {
    FlowGeneration cell;
    Wait wait(cell, teams_pages(), system_clock());
    ASSERT_TRUE(wait.started());
    const std::uint16_t port = wait.port();
    LoopbackClient browser(port);
    browser.send("POST /callback?error=denied HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(browser.read_all(), teams_pages().failed);
    // Must come before the late connection, since the port is given up when the wait ends, not
    // when the page is sent.
    auto r = wait.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "denied");
    LoopbackClient late(port);
    EXPECT_FALSE(late.connected()) << "a browser that comes later is refused";
}

TEST(CallbackWait, NewerFlowOfTheSameFamilyEndsIt) {
    // Each FlowGeneration is its own family: bumping one ends only the waits that were started
    // from it.
    FlowGeneration mine, other;
    Wait wait(mine, sign_in_pages(), system_clock());
    ASSERT_TRUE(wait.started());
    other.bump();
    EXPECT_FALSE(wait.ended_within(50ms)) << "another family does not disturb it";
    mine.bump();
    auto r = wait.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "canceled|why=superseded");
}

TEST(CallbackWait, ServesFromTheMomentItListens) {
    // The browser comes back while the flow is still busy elsewhere: it gets its page at once.
    const std::vector<std::uint16_t> any{0};
    auto listener = open_loopback_listener(any);
    ASSERT_TRUE(listener) << listener.error();
    // From here on, requests are answered in the background. The page is read below before any
    // wait has begun, and the callback is kept in the listener for the wait that takes it over.
    ASSERT_TRUE(listener->serve(sign_in_pages()));
    LoopbackClient browser(listener->port());
    browser.send("GET /callback?code=early HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), sign_in_pages().ok);
    FlowGeneration cell;
    WaitRequest req{std::move(*listener), 300s, &sign_in_pages(), "waiting timed out", &cell, cell.bump(), &system_clock(),
                    nullptr};
    // Runs on the test's own thread and returns without further traffic, because the callback has
    // already arrived.
    auto r = await_sign_in_callback(std::move(req));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, "early");
}

TEST(CallbackWait, TheOpenersFailureEndsItUnlessTheBrowserCameFirst) {
    FlowGeneration cell;
    auto opener = std::make_shared<OpenerFailure>();
    Wait wait(cell, sign_in_pages(), system_clock(), 300s, opener);
    ASSERT_TRUE(wait.started());
    EXPECT_FALSE(wait.ended_within(50ms));
    opener->set("could not open a browser to sign in: status 3");
    // The first text set is the one reported.
    opener->set("a later text is not kept");
    auto r = wait.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not open a browser to sign in: status 3");

    auto late = std::make_shared<OpenerFailure>();
    // Reuses the cell, which bumps it again. The first wait is already over, so nothing is
    // superseded.
    Wait served(cell, sign_in_pages(), system_clock(), 300s, late);
    ASSERT_TRUE(served.started());
    LoopbackClient browser(served.port());
    browser.send("GET /callback?code=c HTTP/1.1\r\n\r\n");
    // Reading the whole page first fixes the order: the callback was handled before the opener
    // reports its failure, so the callback wins.
    EXPECT_EQ(browser.read_all(), sign_in_pages().ok);
    late->set("the opener ended badly after the browser came back");
    auto back = served.get();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->code, "c");
}

TEST(CallbackWait, TimeLimitEndsItWithTheFlowsText) {
    FlowGeneration cell;
    VirtualClock clock;
    Wait wait(cell, sign_in_pages(), clock);
    ASSERT_TRUE(wait.started());
    // Without this the clock could be advanced before the wait has set its deadline. The limit
    // would then count from the later time, and the 300 seconds below would not reach it.
    ASSERT_TRUE(clock.await_waiters(1));
    LoopbackClient idle(wait.port());
    idle.send("GET /call");  // an unfinished header does not hold the wait either
    // 299 of the default 300 seconds: the wait must still be running. The one second added next
    // reaches the limit exactly, and that is enough to end it.
    clock.advance(299s);
    EXPECT_FALSE(wait.ended_within(20ms));
    clock.advance(1s);
    auto r = wait.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "waiting timed out");
}

}  // namespace
}  // namespace mivo::service
