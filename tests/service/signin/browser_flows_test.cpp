// Sign-in and provider linking end to end against the service stand-in, with a simulated browser
// that follows the addresses the program opens; every failure row, the families of flows, and a
// planted token that must not show in any failure text or output.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <csignal>
#include <fstream>
#include <future>
#include <regex>

#include "service/signin/browser_flows.hpp"
#include "tests/service/signin/callback_ports_held.hpp"
#include "tests/service/signin/loopback_client.hpp"
#include "tests/service/signin/sim_browser.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo::service {
namespace {

using testing::kTestPorts;
using testing::LoopbackClient;
using testing::SimBrowser;
using test_support::Standin;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPlanted = "PLANTED-token-5f0e1d2c";

// One attempt with the browser and the settings it uses. env points at the browser beside it and
// its callback holds this, so a Flow must not be copied or moved, and it has to outlive the call
// it is given to.
struct Flow {
    SimBrowser browser;
    // Counted without a lock, because the tests read it after the flow has returned.
    int raised = 0;
    BrowserFlowEnv env;
    explicit Flow(SimBrowser::Mode mode = SimBrowser::Mode::Follow, Clock* clock = &system_clock()) : browser(mode) {
        // On the real clock a flow gives up sooner, so a test that stops midway does not wait 300 s.
        if (clock == &system_clock()) env.wait = 30s;
        env.browser = &browser;
        env.show_main_window = [this] { ++raised; };
        env.clock = clock;
        // Ports apart from kCallbackPorts, so a Mivo running on the same machine does not get in
        // the way of the tests.
        env.ports = kTestPorts;
    }
};

// Matches the beginning of the path, so /v1/me would also find /v1/me/summary-hook/slack. Entries
// keep the order of the log, so the last one is the newest.
std::vector<json> requests_to(const Standin& s, const std::string& path_prefix) {
    std::vector<json> out;
    for (const json& e : s.log())
        if (e["path"].get<std::string>().starts_with(path_prefix)) out.push_back(e);
    return out;
}

// Splits at & and at the first = of a piece; values stay percent-encoded. From b?k=1&x come k with
// 1 and x with an empty value, and a name that occurs twice keeps its last value. Without a ? the
// search gives npos, npos + 1 is 0, and the whole string is read as the query.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.substr(url.find('?') + 1);
    std::size_t at = 0;
    while (at <= q.size()) {
        auto amp = q.find('&', at);
        auto piece = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        auto eq = piece.find('=');
        out[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return out;
}

// A running Mivo that waits for a sign-in holds its callback ports: a flow given ports of its own
// signs in all the same. The ports are held for this flow only, and given back when it ends.
TEST(SignIn, BrowserCodeTokenAndAccount) {
    Standin standin({"--token", kPlanted});
    Flow flow;
    // The inner scope ends the hold on the program's ports before the check that follows it, and
    // hands the result out. While they are held, opening them must fail with the text for busy
    // ports, which shows that the sign-in got through on the ports in flow.env.
    auto r = [&] {
        testing::CallbackPortsHeld held;
        auto busy = open_loopback_listener(kCallbackPorts);
        EXPECT_FALSE(busy) << "port " << busy->port() << " is free";
        if (!busy) {
            EXPECT_EQ(busy.error(), ports_busy_text(kCallbackPorts));
        }
        // The three slashes at the end must not show in the addresses: the pattern below expects
        // the plain base followed by /oauth/authorize. The device name has spaces and an ampersand
        // to put the form's encoding to the test.
        return sign_in(flow.env, standin.base() + "///", "Desk 1 & co", "google");
    }();
    EXPECT_EQ(testing::callback_ports_held_here(), std::vector<std::uint16_t>{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(records::write_sign_in_answer(*r),
              std::string("{\"token\":\"") + kPlanted + "\",\"user\":{\"id\":\"u1\",\"name\":\"Stand-in\"},\"adopted\":0}");
    EXPECT_EQ(flow.raised, 1);

    // The authorization address: seven pairs in order, provider last, the redirect encoded.
    auto opened = flow.browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    std::smatch m;
    // The lengths follow from base64url without padding, at 6 bits to a character: a SHA-256
    // digest of 32 bytes gives 43 characters, and 16 random bytes for the state give 22. The port
    // is captured because it has to come back unchanged in the token form.
    const std::regex address("^" + standin.base() +
                             "/oauth/authorize\\?client_id=mivo-desktop&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)"
                             "%2Fcallback&response_type=code&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256"
                             "&state=([A-Za-z0-9_-]{22})&provider=google$");
    ASSERT_TRUE(std::regex_match(opened[0], m, address)) << opened[0];
    const std::string port = m[1];
    EXPECT_NE(std::stoi(port), 0);
    // A page recorded by the browser is a status line, a line break and the body, while
    // sign_in_pages().ok is the whole response with its headers. Cutting it at the doctype leaves
    // the part that can be compared.
    EXPECT_EQ(flow.browser.pages(), std::vector<std::string>{"HTTP/1.1 200\n" + sign_in_pages().ok.substr(sign_in_pages().ok.find("<!doctype"))});

    // The token form: fields in order, WHATWG encoding; the stand-in checked the verifier against the challenge.
    auto token = requests_to(standin, "/oauth/token");
    ASSERT_EQ(token.size(), 1u);
    // The port from the authorization address is put into the pattern, so the redirect has to be
    // the same in both requests. The verifier's 64 characters are 48 random bytes.
    const std::regex form("^grant_type=authorization_code&code=[A-Za-z0-9_-]+&code_verifier=([A-Za-z0-9_-]{64})"
                          "&client_id=mivo-desktop&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" + port +
                          "%2Fcallback&device_name=Desk\\+1\\+%26\\+co$");
    const std::string body = token[0]["body"];
    std::smatch f;
    ASSERT_TRUE(std::regex_match(body, f, form)) << body;
    // Ties the two requests together: the digest of the verifier sent here must be the challenge
    // that was in the browser's address.
    EXPECT_EQ(pkce_challenge(f[1].str()), m[2].str());
    auto me = requests_to(standin, "/v1/me");
    ASSERT_EQ(me.size(), 1u);
}

// Outside that flow no case of this program holds them (each case runs as a process of its own).
TEST(SignIn, TheProgramsCallbackPortsAreLeftFreeOutsideTheFlowThatHoldsThem) {
    EXPECT_EQ(testing::callback_ports_held_here(), std::vector<std::uint16_t>{});
}

TEST(SignIn, SecretsAndEncodings) {
    // 48 bytes are 384 bits and fill 64 characters. 16 bytes are 128 bits, which fill 21
    // characters and a part of one more, so 22; no padding is added.
    EXPECT_EQ(random_bytes(48).size(), 64u);
    EXPECT_EQ(random_bytes(16).size(), 22u);
    // Two draws of 128 random bits would have to agree for this to fail by chance, which can be
    // left out of account.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    // RFC 7636 appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The bits 11111011 11111111 split into 111110, 111111 and 1111 filled up with two zeros,
    // which is 62, 63 and 60. They give -, _ and 8; the first two are where this alphabet differs
    // from plain base64.
    EXPECT_EQ(base64url("\xFB\xFF"), "-_8");
    EXPECT_EQ(url_with_query("b", {}), "b?");
    // The query writes a space as %20 and keeps ~, while the form below writes + and %7E, so the
    // two encoders cannot stand in for each other. A pair with an empty value stays in the query.
    EXPECT_EQ(url_with_query("b", {{"k", "a b/~"}, {"provider", ""}}), "b?k=a%20b%2F~&provider=");
    EXPECT_EQ(form_encode({{"a b", "x*y-z._~!+"}}), "a+b=x*y-z._%7E%21%2B");
    // An error that is empty or absent leaves the description by itself, without the bar that
    // parts the two.
    EXPECT_EQ(join_error_text(std::string(""), "d"), "d");
    EXPECT_EQ(join_error_text(std::nullopt, "d"), "d");
    EXPECT_EQ(join_error_text(std::string("e"), "d"), "e|d");
}

struct Row {
    const char* name;
    json config;
    json faults;
    std::string text;        // exact failure text, or
    std::string text_start;  // its beginning
};

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SignIn, EveryFailureRow) {
    // Longer than the 200 characters of a page that a failure text keeps, so the row can compare
    // with the first 200.
    const std::string html(300, 'h');
    std::string huge_page = "<html>\x1b[31m";
    // A string literal would end at its zero byte, so the NUL is added with its length given. The
    // page grows to about 900 KiB, yet the text expected is 40 times "down ", which is 40 x 5 =
    // 200 characters: escapes, NULs and tags are taken out before the cut, and what remains
    // between two words is one space.
    huge_page += std::string("\0", 1);
    while (huge_page.size() < (900u << 10)) huge_page += "<p>down</p>\n";  // what the stand-in takes
    // The texts have the shape code|description, and where no description came the error stands in
    // both places. A wrong or missing state makes a return stale when it holds no error; the row
    // with another state and an error reports that error, but without the query.
    const std::vector<Row> rows = {
        {"provider refused with a description", {{"signInReturn", {{"error", "access_denied"}, {"error_description", "User said no"}}}},
         json::array(), "access_denied|User said no", ""},
        {"provider refused without one", {{"signInReturn", {{"error", "access_denied"}}}}, json::array(),
         "access_denied|access_denied", ""},
        {"empty error with a description", {{"signInReturn", {{"error", ""}, {"error_description", "desc"}}}}, json::array(),
         "desc", ""},
        {"other state", {{"signInReturn", {{"state", "other"}}}}, json::array(), "stale-return|door=sign-in state=other", ""},
        {"no state", {{"signInReturn", {{"state", "drop"}}}}, json::array(), "stale-return|door=sign-in state=missing", ""},
        {"no code", {{"signInReturn", {{"code", false}}}}, json::array(),
         "no-auth-code|the sign-in returned no authorization code", ""},
        {"refusal with another state does not carry the query",
         {{"signInReturn", {{"error", "e"}, {"error_description", "d"}, {"state", "other"}, {"extra", "join=abc"}}}},
         json::array(), "e|d", ""},
        {"token refused as expired", json::object(),
         {{{"path", "^/oauth/token"}, {"status", 400}, {"contentType", "application/json"},
           {"body", R"({"error":"invalid_grant","error_description":"Code expired"})"}}},
         "invalid_grant|Code expired", ""},
        {"token refused with only an error", json::object(),
         {{{"path", "^/oauth/token"}, {"status", 400}, {"body", R"({"error":"invalid_request"})"}}},
         "invalid_request|invalid_request", ""},
        {"token 502 with a long page", json::object(), {{{"path", "^/oauth/token"}, {"status", 502}, {"body", html}}},
         "token-refused|502 " + html.substr(0, 200), ""},
        {"token 502 with a short page", json::object(), {{{"path", "^/oauth/token"}, {"status", 502}, {"body", "down"}}},
         "token-refused|502 down", ""},
        {"token 503 with a short page", json::object(),
         {{{"path", "^/oauth/token"}, {"status", 503}, {"body", "Service Unavailable"}}},
         "token-refused|503 Service Unavailable", ""},
        {"token 502 with nothing in it", json::object(), {{{"path", "^/oauth/token"}, {"status", 502}, {"body", ""}}},
         "token-refused|502", ""},
        {"token 500 with a long page of colours, NULs and markup", json::object(),
         {{{"path", "^/oauth/token"}, {"status", 500}, {"body", huge_page}}}, "token-refused|500 " + repeated("down ", 40), ""},
        {"token refused with a script in its JSON", json::object(),
         {{{"path", "^/oauth/token"}, {"status", 400},
           {"body", R"({"error":"invalid_grant","error_description":"<script>alert(1)</script>Code \u001b[31mexpired\u0000"})"}}},
         "invalid_grant|Code expired", ""},
        {"provider refused with escapes and a direction override",
         {{"signInReturn", {{"error", "access_denied"}, {"error_description", "\x1b]0;owned\x07No\xE2\x80\xAE way\r\n"}}}},
         json::array(), "access_denied|No way", ""},
        {"token as a number", json::object(), {{{"path", "^/oauth/token"}, {"status", 200}, {"body", R"({"access_token":5})"}}},
         "no-access-token|the server returned no access token", ""},
        {"token endpoint cut", json::object(), {{{"path", "^/oauth/token"}, {"dropBeforeAnswer", true}}}, "",
         "could not reach the server: "},
        {"account 401", json::object(), {{{"path", "^/v1/me"}, {"status", 401}, {"body", "no"}}},
         "no-identity|signed in, but the server would not say who: 401", ""},
        {"account without user", json::object(), {{{"path", "^/v1/me"}, {"status", 200}, {"body", R"({"who":1})"}}},
         "the server described no user", ""},
        {"account not JSON", json::object(), {{{"path", "^/v1/me"}, {"status", 200}, {"body", "<html>"}}}, "",
         "signed in, but could not read the account: "},
        {"account cut", json::object(), {{{"path", "^/v1/me"}, {"dropBeforeAnswer", true}}}, "",
         "signed in, but could not read the account: "},
    };
    Standin standin({"--token", kPlanted});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standin.set_config({{"signInReturn", nullptr}});
        standin.set_config(row.config);
        standin.set_faults(row.faults);
        Flow flow;
        ::testing::internal::CaptureStderr();
        auto r = sign_in(flow.env, standin.base(), "desk", "google");
        // Taken before the first ASSERT, which may leave the test: the capture would then still be
        // running and would hide the message of the failure.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        if (!row.text.empty()) {
            EXPECT_EQ(r.error(), row.text);
        } else {
            EXPECT_TRUE(r.error().starts_with(row.text_start)) << r.error();
        }
        // In the account rows the token has already been given out when the failure comes, so the
        // flow holds it while its text is made.
        EXPECT_EQ(r.error().find(kPlanted), std::string::npos);
        EXPECT_EQ(err.find(kPlanted), std::string::npos);
        EXPECT_EQ(flow.raised, 1) << "the window comes forward whenever the browser came back";
        // Goes by the beginning of the row's name, so renaming a row changes whether its page is
        // checked. Here the refusal comes with the browser's return itself, and the page has to
        // say that the sign-in failed.
        if (std::string(row.name).starts_with("provider refused")) {
            ASSERT_EQ(flow.browser.pages().size(), 1u);
            // What follows the recorded status line is compared with the end of the full response,
            // so the headers play no part.
            EXPECT_TRUE(sign_in_pages().failed.ends_with(flow.browser.pages()[0].substr(flow.browser.pages()[0].find('\n') + 1)));
        }
    }
}

TEST(SignIn, RefusalWithTheFlowsStateCarriesTheJoinQuery) {
    Standin standin;
    standin.set_config({{"signInReturn", {{"error", "taken"}, {"error_description", "in use"}, {"extra", "join=abc"}}}});
    Flow flow;
    auto r = sign_in(flow.env, standin.base(), "desk", "google");
    ASSERT_FALSE(r);
    // The byte 0x1F parts the message from the query. The message has the description decoded, "in
    // use", while the query keeps it as it arrived, "in+use". With a state that is not the flow's
    // the query is left out, as a row of the table above shows.
    const std::string head = "taken|in use\x1F";
    ASSERT_TRUE(r.error().starts_with(head)) << r.error();
    const std::string query = r.error().substr(head.size());
    EXPECT_TRUE(std::regex_match(query, std::regex("code=[^&]+&state=[A-Za-z0-9_-]{22}&error=taken&error_description=in\\+use&join=abc")))
        << query;
}

TEST(SignIn, RefusedBeforeTheBrowser) {
    Standin standin;
    struct Case {
        std::string base;
        SimBrowser::Mode mode;
        // Empty where the wording is left open and the refusal alone counts.
        std::string text;
    };
    // The row with a query must give the address back without it; comparing the whole text shows
    // that QUERYSECRET does not get into it.
    const std::vector<Case> cases = {
        {"http://example.com", SimBrowser::Mode::Follow, ""},
        {"ftp://127.0.0.1/", SimBrowser::Mode::Follow, ""},
        {standin.base() + "/?sig=QUERYSECRET", SimBrowser::Mode::Follow,
         "the service address holds a query or a fragment (a \"?\" or \"#\"), which Mivo cannot put its paths after; "
         "give it without them: http://127.0.0.1"},
        {standin.base(), SimBrowser::Mode::Refuse, "could not open a browser to sign in: the desktop has no browser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Flow flow(c.mode);
        auto r = sign_in(flow.env, c.base, "desk", "google");
        ASSERT_FALSE(r);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error(), c.text);
        }
        // In Refuse mode the browser is asked and declines, so what it recorded is not looked at.
        // In the other rows the service's address is turned down before the browser is asked.
        if (c.mode != SimBrowser::Mode::Refuse) {
            EXPECT_TRUE(flow.browser.opened().empty()) << r.error();
        }
    }
    EXPECT_TRUE(requests_to(standin, "/oauth/token").empty());
}

// Starts a flow on its own thread and gives its outcome later.
template <class F>
auto later(F f) {
    return std::async(std::launch::async, std::move(f));
}

// The loopback port named in an opened address (its redirect).
std::uint16_t port_in(const std::string& url) {
    std::smatch m;
    // Finds the port in a plain redirect, :40123/callback, and in an encoded one,
    // %3A40123%2Fcallback. An address with neither leaves the match empty and std::stoi throws, so
    // the caller must pass an address that holds a redirect.
    std::regex_search(url, m, std::regex("(?::|%3A)(\\d+)(?:/|%2F)callback"));
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Whether the browser has been handed `n` addresses within 5 s.
bool opened_within(SimBrowser& b, std::size_t n) {
    // Polls up to 500 times at 10 ms. The count is looked at once more after the loop, so an
    // address that came during the last sleep still counts.
    for (int i = 0; i < 500 && b.opened().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return b.opened().size() >= n;
}

TEST(SignIn, ForgedCallbackChangesNothingAndANewerSignInEndsTheOlder) {
    Standin standin;
    // In Hold mode the address is recorded and not followed, so these flows keep waiting until the
    // test plays the browser itself.
    Flow first(SimBrowser::Mode::Hold), second(SimBrowser::Mode::Hold);
    auto one = later([&] { return sign_in(first.env, standin.base(), "desk", "google"); });
    ASSERT_TRUE(opened_within(first.browser, 1));
    const std::uint16_t port = port_in(first.browser.opened()[0]);

    // Someone else on this computer calls back with a code and a guessed state.
    LoopbackClient forged(port);
    // The path is right and the port is the flow's own, so the state is what gives this return
    // away. The caller gets the ordinary success page, which tells it nothing, and the flow ends
    // as a stale return.
    forged.send("GET /callback?code=stolen&state=guess HTTP/1.1\r\n\r\n");
    EXPECT_EQ(forged.read_all(), sign_in_pages().ok);
    auto r1 = one.get();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), "stale-return|door=sign-in state=other");
    EXPECT_TRUE(requests_to(standin, "/oauth/token").empty()) << "a forged code is never traded";

    // Two sign-ins: the newer one ends the older; a calendar connection waiting meanwhile goes on.
    Flow third(SimBrowser::Mode::Hold), calendar(SimBrowser::Mode::Hold);
    auto cal = later([&] { return calendar_authorize(calendar.env, standin.base(), "tok", "google", {}, {}, {}); });
    ASSERT_TRUE(opened_within(calendar.browser, 1));
    auto two = later([&] { return sign_in(second.env, standin.base(), "desk", "google"); });
    // Waiting until the second sign-in has opened its browser settles which of the two is older.
    // Without it the threads could take their places in either order.
    ASSERT_TRUE(opened_within(second.browser, 1));
    auto three = later([&] { return sign_in(third.env, standin.base(), "desk", "google"); });
    auto r2 = two.get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "canceled|why=superseded");
    ASSERT_TRUE(opened_within(third.browser, 1));
    // A wait of 50 ms that runs out shows that the connection was not ended along with the
    // sign-in. If it ended a moment later, its own return at the end of the test would not
    // succeed.
    EXPECT_EQ(cal.wait_for(50ms), std::future_status::timeout);

    // The newest sign-in and the connection each finish with their own browser return.
    LoopbackClient back(port_in(third.browser.opened()[0]));
    const auto state3 = query_of(third.browser.opened()[0])["state"];
    // No state comes back here, and the refusal still ends the flow; its error also stands in for
    // the missing description.
    back.send("GET /callback?error=later HTTP/1.1\r\n\r\n");
    back.read_all();
    auto r3 = three.get();
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error(), "later|later");
    LoopbackClient cal_back(port_in(calendar.browser.opened()[0]));
    // This return has no state either. The connection takes it and hands the query on as it came.
    cal_back.send("GET /callback?code=c HTTP/1.1\r\n\r\n");
    EXPECT_EQ(cal_back.read_all(), calendar_pages().ok);
    auto rc = cal.get();
    ASSERT_TRUE(rc) << rc.error();
    EXPECT_EQ(rc->query, "code=c");
}

// Presses take their places as the page's calls are read; on a busy machine their flows can start
// in another order. The earlier press then ends at once, with no browser opened and nothing asked
// of the service, and the later one goes on to its end: the sign-in and a connection alike.
TEST(SignIn, AnEarlierPressWhoseFlowStartsLateEndsAtOnceAndLeavesTheLaterOne) {
    Standin standin;
    for (const bool signing_in : {true, false}) {
        SCOPED_TRACE(signing_in ? "sign-in" : "calendar");
        // Sign-ins and connections count their presses separately. A flow whose number is no
        // longer the newest of its family is superseded.
        FlowGeneration& family = signing_in ? sign_in_generation() : *calendar_door().generation;
        Flow earlier(SimBrowser::Mode::Hold), later_press(SimBrowser::Mode::Hold);
        // Both places are taken here in the order of the presses, although the flows are started
        // in the opposite order below. The two bumps must keep their order, because the later
        // place is the one that stands.
        earlier.env.place = BrowserFlowEnv::Place{&family, family.bump()};
        later_press.env.place = BrowserFlowEnv::Place{&family, family.bump()};
        // Brings both kinds of outcome to a string, the token or the query, so that the steps
        // below serve both rounds.
        auto run = [&](Flow& f) {
            return later([&] {
                if (signing_in) {
                    auto r = sign_in(f.env, standin.base(), "desk", "microsoft");
                    return r ? Result<std::string>(r->token) : Result<std::string>(fail(r.error()));
                }
                auto r = calendar_authorize(f.env, standin.base(), "tok", "google", {}, {}, {});
                return r ? Result<std::string>(r->query) : Result<std::string>(fail(r.error()));
            });
        };
        const std::size_t asked = standin.log().size();
        auto second = run(later_press);
        ASSERT_TRUE(opened_within(later_press.browser, 1));
        // Counted when the later press has its browser open and is waiting. If the number has
        // grown once the earlier press is done, that press has asked the service.
        const std::size_t asked_by_second = standin.log().size();
        // get() is called at once, so an earlier press that went on to wait for its browser would
        // hold the test here for as long as env.wait.
        auto first = run(earlier).get();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "canceled|why=superseded");
        EXPECT_TRUE(earlier.browser.opened().empty());
        EXPECT_EQ(standin.log().size(), asked_by_second) << "the earlier press asked the service after all";
        EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the later press was ended";

        const std::string url = later_press.browser.opened()[0];
        const auto q = query_of(url);
        LoopbackClient back(port_in(url));
        // The sign-in's address has a state and gets it back; an address without one gets an empty
        // value.
        back.send("GET /callback?error=later&state=" + (q.count("state") ? q.at("state") : "") + " HTTP/1.1\r\n\r\n");
        back.read_all();
        auto done = second.get();
        // Each ends with its own browser's return: a refusal for the sign-in, the query for the calendar.
        if (signing_in) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), "later|later");
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_TRUE(done->starts_with("error=later")) << *done;
            // A connection asks the service where to send the browser, so its request must be in
            // the log. This also shows that the log counts what the comparison above relies on.
            EXPECT_GT(asked_by_second, asked);
        }
    }
}

TEST(SignIn, NoReturnWithinTheLimit) {
    Standin standin;
    VirtualClock clock;
    // With a virtual clock the constructor leaves env.wait at its default, and the test moves the
    // time instead of waiting for it.
    Flow flow(SimBrowser::Mode::Hold, &clock);
    auto r = later([&] { return sign_in(flow.env, standin.base(), "desk", "google"); });
    // The flow has to be waiting on the clock before the time is moved. If the jump came first,
    // the flow would begin its 300 s after it and wait on a clock that no longer moves.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(300s);
    auto out = r.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "signing in timed out \xE2\x80\x94 try again");
}

TEST(Linking, LinkAndConnectionsThroughTheService) {
    Standin standin({"--token", kPlanted});
    {
        Flow flow;
        auto r = link_authorize(flow.env, standin.base() + "/", kPlanted, "github");
        ASSERT_TRUE(r) << r.error();
        auto sent = requests_to(standin, "/v1/identities");
        ASSERT_EQ(sent.size(), 1u);
        const json body = sent[0]["body"];
        EXPECT_EQ(body["provider"], "github");
        EXPECT_EQ(body["client_id"], "mivo-desktop");
        // 22 characters are the 16 random bytes of a state. The program makes it and sends it with
        // the request, and the return below has to hold the same one.
        EXPECT_EQ(body["state"].get<std::string>().size(), 22u);
        // The service hands back a claim code for the link, and the link's own state.
        EXPECT_TRUE(std::regex_match(r->query, std::regex("link_claim=[^&]+&state=" + body["state"].get<std::string>())));
        EXPECT_EQ(flow.browser.pages()[0].substr(flow.browser.pages()[0].find('\n') + 1),
                  identities_pages().ok.substr(identities_pages().ok.find("<!doctype")));
        EXPECT_EQ(flow.raised, 1);
    }
    struct Door {
        // Chooses the path and the pages, and the match is exact: slack, teams and mailbox have
        // paths of their own, while "Slack" with a capital, like no purpose at all, goes to the
        // calendars. The mailbox has its own path but the calendars' pages.
        std::optional<std::string> purpose;
        std::string path;
        const DoorPages* pages;
    };
    for (const Door& d : std::vector<Door>{{"slack", "/v1/me/summary-hook/slack", &slack_pages()},
                                           {"teams", "/v1/teams/connect", &teams_pages()},
                                           {"mailbox", "/v1/mailbox/connect", &calendar_pages()},
                                           {"Slack", "/v1/calendars/connect", &calendar_pages()},
                                           {std::nullopt, "/v1/calendars/connect", &calendar_pages()}}) {
        SCOPED_TRACE(d.path);
        // A provider's refusal is no failure of the call for a connection: the call succeeds, the
        // query with error=denied is handed on, and the browser is shown the page for a failure.
        standin.set_config({{"linkReturn", {{"error", "denied"}}}});
        Flow flow;
        // The log runs on over the rounds, and two of them use the calendars' path, so the count
        // is compared with the one from before.
        auto before = requests_to(standin, d.path).size();
        auto r = calendar_authorize(flow.env, standin.base(), kPlanted, "google", std::nullopt, d.purpose, std::string("read"));
        ASSERT_TRUE(r) << r.error();
        auto sent = requests_to(standin, d.path);
        ASSERT_EQ(sent.size(), before + 1);
        const json body = sent.back()["body"];
        // A hint that was not given is sent as null rather than left out. The purpose is not in
        // the body; it has done its work by choosing the path.
        EXPECT_TRUE(body.contains("hint") && body["hint"].is_null());
        EXPECT_EQ(body["want"], "read");
        EXPECT_FALSE(body.contains("purpose"));
        EXPECT_TRUE(r->query.find("error=denied") != std::string::npos) << r->query;
        EXPECT_TRUE(d.pages->failed.ends_with(flow.browser.pages()[0].substr(flow.browser.pages()[0].find('\n') + 1)));
    }
}

TEST(Linking, EveryFailureRow) {
    Standin standin({"--token", kPlanted});
    // The long error shows how a text is cut: tags and escapes go first, then 300 characters are
    // kept, the 11 of "not allowed" and 289 exclamation marks, and an ellipsis follows.
    // Retry-After is read as seconds or as a date; a date gone by gives 0 s, and a value that is
    // neither leaves the wait out of the text.
    const std::vector<Row> rows = {
        {"refused with a JSON error", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 403}, {"body", R"({"error":"not allowed"})"}}},
         "the server answered 403: not allowed", ""},
        {"refused with a page", json::object(), {{{"path", "^/v1/calendars"}, {"status", 403}, {"body", "<html>no"}}},
         "the server answered 403", ""},
        {"refused with markup and escapes in its JSON error", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 403},
           {"body", json{{"error", "<img src=x onerror=alert(1)>not\u001b[8m allowed" + std::string(5000, '!')}}.dump()}}},
         "the server answered 403: not allowed" + std::string(300 - 11, '!') + "\xE2\x80\xA6", ""},
        // The status and the wait the service asked for reach the page, which says them as it says
        // its own answers.
        {"busy, with its wait in seconds", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 429}, {"headers", {{"Retry-After", "45"}}}, {"body", R"({"error":"slow down"})"}}},
         "the server answered 429, asking to wait 45 s: slow down", ""},
        {"down until a date that is gone", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 503}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}},
         "the server answered 503, asking to wait 0 s", ""},
        {"a wait that is no wait", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 503}, {"headers", {{"Retry-After", "soon"}}}}}, "the server answered 503", ""},
        {"the session ended", json::object(),
         {{{"path", "^/v1/calendars"}, {"status", 401}, {"body", R"({"error":"unauthorized"})"}}},
         "the server answered 401: unauthorized", ""},
        {"url as a number", json::object(), {{{"path", "^/v1/calendars"}, {"status", 200}, {"body", R"({"url":5})"}}},
         "the server did not say where to go", ""},
        {"answer not JSON", json::object(), {{{"path", "^/v1/calendars"}, {"status", 200}, {"body", "ok"}}},
         "the server did not say where to go", ""},
        {"an address that is not a web page", {{"linkUrl", "file:///etc/passwd"}}, json::array(),
         "could not open a browser to connect a calendar: only web addresses (http or https) are opened in the browser", ""},
        {"an address that reads as an option", {{"linkUrl", "--help"}}, json::array(),
         "could not open a browser to connect a calendar: only web addresses (http or https) are opened in the browser", ""},
        {"service cut", json::object(), {{{"path", "^/v1/calendars"}, {"dropBeforeAnswer", true}}}, "",
         "could not reach the server: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standin.set_config({{"linkUrl", nullptr}});
        standin.set_config(row.config);
        standin.set_faults(row.faults);
        Flow flow;
        ::testing::internal::CaptureStderr();
        auto r = calendar_authorize(flow.env, standin.base(), kPlanted, "google", {}, {}, {});
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        if (!row.text.empty()) {
            EXPECT_EQ(r.error(), row.text);
        } else {
            EXPECT_TRUE(r.error().starts_with(row.text_start)) << r.error();
        }
        EXPECT_EQ(r.error().find(kPlanted), std::string::npos);
        EXPECT_EQ(err.find(kPlanted), std::string::npos);
        // This holds for the rows with a bad address too: the address is turned down before the
        // browser is given it.
        EXPECT_TRUE(flow.browser.opened().empty());
        // A refusal by status leaves its line in the log.
        const auto status = row.faults.empty() ? json() : row.faults[0].value("status", json());
        // Rows without a status, such as the one where the service is cut, give null here and are
        // passed over. So are those with 200, where the request went through and its content was
        // the trouble.
        if (status.is_number() && status != 200) {
            // The log line names the method, the address and the status, which is enough to tell
            // what was refused.
            EXPECT_NE(err.find("warning signin: the request failed: POST " + standin.base() + "/v1/calendars/connect answered HTTP " +
                               std::to_string(status.get<int>())),
                      std::string::npos)
                << err;
        }
    }
    standin.set_faults(json::array());
    standin.set_config({{"linkUrl", nullptr}});
    for (const auto& [mode, text] : std::vector<std::pair<std::string, std::string>>{
             {"other", "stale-return|door=link state=other"}, {"drop", "stale-return|door=link state=missing"}}) {
        // A link checks the state that comes back, where a connection hands the query on. The
        // words for a wrong and for a dropped state are those of a sign-in, and door=link tells
        // the two flows apart.
        standin.set_config({{"linkReturn", {{"state", mode}}}});
        Flow flow;
        auto r = link_authorize(flow.env, standin.base(), kPlanted, "github");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
}

TEST(Linking, ConnectionsReplaceEachOtherButNotLinks) {
    Standin standin;
    // The teams and the calendar connection have different purposes but share one family, so the
    // later ends the earlier. The link belongs to another family and goes on waiting.
    Flow teams(SimBrowser::Mode::Hold), link(SimBrowser::Mode::Hold), calendar(SimBrowser::Mode::Hold);
    auto t = later([&] { return calendar_authorize(teams.env, standin.base(), "tok", "ms", {}, std::string("teams"), {}); });
    ASSERT_TRUE(opened_within(teams.browser, 1));
    auto l = later([&] { return link_authorize(link.env, standin.base(), "tok", "github"); });
    ASSERT_TRUE(opened_within(link.browser, 1));
    auto c = later([&] { return calendar_authorize(calendar.env, standin.base(), "tok", "google", {}, {}, {}); });
    // No browser return is played for teams, so what lets this get() come back early is the
    // calendar connection taking the newer place.
    auto rt = t.get();
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), "canceled|why=superseded");
    EXPECT_EQ(l.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(opened_within(calendar.browser, 1));
    for (auto* f : {&link, &calendar}) {
        const std::string url = f->browser.opened()[0];
        const auto q = query_of(url);
        LoopbackClient back(port_in(url));
        // Neither a code nor an error is sent, and both flows still succeed: they hand the query
        // on, while a sign-in would fail for want of a code.
        back.send("GET /callback?state=" + (q.count("state") ? q.at("state") : "") + " HTTP/1.1\r\n\r\n");
        back.read_all();
    }
    EXPECT_TRUE(l.get());
    EXPECT_TRUE(c.get());
}

// An xdg-open of our own, first on PATH while it lives: a shell script with `body`.
class ScriptedOpener {
public:
    // The script goes into dir/bin, and the old PATH stays behind it, so the script still finds
    // curl and sleep. PATH belongs to the whole process, so two objects alive at once would have
    // to end in the reverse order of their making.
    ScriptedOpener(const std::filesystem::path& dir, const std::string& body) {
        const auto bin = dir / "bin";
        std::filesystem::create_directories(bin);
        // The temporary stream is closed at the end of the statement. Linux can refuse to start a
        // file that is still open for writing, so it must be closed before a launcher runs it.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << body;
        // A newly written file may not be executed, and without that permission it could not be
        // started from PATH.
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    }
    ~ScriptedOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

private:
    // Set before the constructor's body runs, which is why the body can use it while it changes
    // PATH.
    std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

// The environment keeps a pointer to the launcher, which therefore has to outlive it. No callback
// for the main window is set, so the tests that use this say nothing about the window coming
// forward.
BrowserFlowEnv env_with(platform::UrlLauncher& launcher) {
    BrowserFlowEnv env;
    env.browser = &launcher;
    env.ports = kTestPorts;
    env.wait = 30s;
    return env;
}

TEST(Linking, LinuxOpenerFoundOnPath) {
    // An xdg-open of our own first on PATH plays the browser with curl, following the redirects.
    Standin standin;
    const auto opened = standin.temp() / "opened";
    // The address is written down before curl starts, so the file is complete when the sign-in
    // ends. curl runs in the background and the script exits with 0 at once, like an opener that
    // passes the address to a browser already running.
    ScriptedOpener script(standin.temp(), "echo \"$1\" >> \"" + opened.string() +
                                              "\"\n(curl -s -L -o /dev/null \"$1\" &)\nexit 0\n");
    platform::XdgUrlLauncher xdg;
    auto r = sign_in(env_with(xdg), standin.base(), "desk", "google");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(test_support::read_file(opened).starts_with(standin.base() + "/oauth/authorize?"));
}

TEST(SignIn, AnOpenerThatStaysRunningIsNeverWaitedFor) {
    // As where xdg-open runs the browser itself: the browser comes back at once, the opener ends
    // only 30 s later. The callback page and the sign-in do not wait for it.
    Standin standin;
    const auto pid_file = standin.temp() / "opener.pid";
    // curl runs in the foreground here, and exec puts sleep in the shell's place, so the pid
    // written first is that of the process that stays for 30 s. If curl failed, the script would
    // end with status 9 and there would be no opener left to find.
    ScriptedOpener script(standin.temp(), "echo $$ > \"" + pid_file.string() +
                                              "\"\ncurl -s -f -L -o /dev/null \"$1\" || exit 9\nexec sleep 30\n");
    platform::XdgUrlLauncher xdg;
    // The steady clock is not moved by a change of the system's time, so the duration below is a
    // real one.
    const auto began = std::chrono::steady_clock::now();
    auto r = sign_in(env_with(xdg), standin.base(), "desk", "google");
    const auto took = std::chrono::steady_clock::now() - began;
    const pid_t opener = static_cast<pid_t>(std::atoi(test_support::read_file(pid_file).c_str()));
    // A pid that cannot be read comes out of std::atoi as 0, and kill with 0 would signal the
    // test's whole process group, so the test ends here in that case.
    ASSERT_GT(opener, 0);
    // Signal 0 sends nothing and reports whether the process exists. It has to be asked ahead of
    // the SIGTERM that stops the opener.
    const bool still_running = ::kill(opener, 0) == 0;
    ::kill(opener, SIGTERM);
    // Comes after the opener has been stopped, so a failed sign-in does not leave it running.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(still_running) << "the sign-in waited for the opener to end";
    // Half of kOpenerReportTime is the limit, so a sign-in that sat that time out before going on
    // would fail here.
    EXPECT_LT(took, std::chrono::seconds(platform::kOpenerReportTime) / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(SignIn, AnOpenerThatFailsGivesItsText) {
    Standin standin;
    struct Case {
        std::string script;  // empty: no xdg-open on PATH at all
        std::string text;
    };
    // The second script fails 0.3 s after its start, so a failure that does not come at once must
    // reach the text as well. The row without a script gives the system's own words for a program
    // that is not there.
    const std::vector<Case> cases = {
        {"exit 3\n", "could not open a browser to sign in: xdg-open could not open the link (status 3)"},
        {"sleep 0.3\nexit 4\n", "could not open a browser to sign in: xdg-open could not open the link (status 4)"},
        {"", "could not open a browser to sign in: could not start xdg-open: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::optional<ScriptedOpener> script;
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // For the row without a script PATH names a directory that does not hold an opener, so an
        // xdg-open installed on the machine is not found either.
        if (c.script.empty()) ::setenv("PATH", (standin.temp() / "nothing-here").c_str(), 1);
        else script.emplace(standin.temp(), c.script);
        platform::XdgUrlLauncher xdg;
        auto r = sign_in(env_with(xdg), standin.base(), "desk", "google");
        // PATH is put back before the first ASSERT, which may leave the test. reset() does it for
        // the rows with a script, the line after it for the row without one.
        script.reset();
        ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

// The browser shell on a machine without a display: the opener fails (status 3), the address goes to
// the page instead (the person's browser shows the page and opens the link), and the sign-in goes
// on when that browser comes back.
TEST(SignIn, WhenNoOpenerWorksThePageIsHandedTheAddressAndTheSignInGoesOn) {
    Standin standin({"--token", kPlanted});
    // As xdg-open says it where no browser can be opened: the address on its standard error.
    ScriptedOpener script(standin.temp(),
                          "echo \"xdg-open: no method available for opening '$1'\" >&2\necho \"opening $1\"\nexit 3\n");
    platform::XdgUrlLauncher xdg;
    SimBrowser person;  // the browser that shows the page
    std::mutex lock;
    std::vector<std::string> handed;
    auto env = env_with(xdg);
    // Called with the address once the launcher has failed. It uses person, lock and handed by
    // reference, so they are declared ahead of env and outlive it.
    env.show_address = [&](const std::string& url) {
        {
            // The lock covers the list alone and is let go before the browser starts, so nothing
            // that browser sets going has to wait for it.
            std::lock_guard lk(lock);
            handed.push_back(url);
        }
        // The outcome of the start is dropped here; whether the address worked shows in the result
        // of the sign-in.
        person.start(url, [](Status) {});
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = sign_in(env, standin.base(), "desk", "google");
    // Both captures are ended before the first ASSERT, so the message of a failure is printed and
    // not swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token, kPlanted);
    std::lock_guard lk(lock);
    // One sign-in hands its address over once; a second time would open the link twice for the
    // person.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].starts_with(standin.base() + "/oauth/authorize?client_id=mivo-desktop&")) << handed[0];
    // Standard error says what happened, never the address, and the opener's own words stay out.
    EXPECT_NE(err.find("xdg-open could not open the link (status 3)"), std::string::npos) << err;
    EXPECT_EQ(err.find("/oauth/authorize"), std::string::npos) << err;
    EXPECT_EQ(out.find("/oauth/authorize"), std::string::npos) << out;
}

}  // namespace
}  // namespace mivo::service
