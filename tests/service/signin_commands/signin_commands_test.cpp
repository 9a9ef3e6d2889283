// sign_in, link_authorize and calendar_authorize called as a page calls them: through the
// dispatcher of a simulated application, with a simulated browser, against the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_events.hpp"
#include "service/signin/signin_commands.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/service/signin/callback_ports_held.hpp"
#include "tests/service/signin/sim_browser.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo::service {
namespace {

using nlohmann::json;

class SignInCommands : public ::testing::Test {
protected:
    SignInCommands()
        : sim_([this](shell::CommandRegistry& registry) {
              BrowserFlowHooks hooks;
              hooks.browser = browser_;
              hooks.base.ports = testing::kTestPorts;
              hooks.show_main_window = [this] { ++raised_; };
              EXPECT_TRUE(register_browser_flow_commands(registry, std::move(hooks)).has_value());
          }) {}

    test_support::Standin standin_{{"--token", "cmd-token-77"}};
    std::shared_ptr<testing::SimBrowser> browser_ = std::make_shared<testing::SimBrowser>();
    std::atomic<int> raised_{0};
    app::testing::SimApp sim_;
};

TEST_F(SignInCommands, AnswersAndFailuresReachThePage) {
    // The page's sign-in goes through while a running Mivo holds the program's callback ports
    // (held for that call only): the commands wait on the ports they were given.
    auto a = [&] {
        testing::CallbackPortsHeld held;
        return sim_.call("main", "sign_in", {{"apiBase", standin_.base()}, {"deviceName", "desk"}, {"provider", "google"}});
    }();
    EXPECT_EQ(testing::callback_ports_held_here(), std::vector<std::uint16_t>{});
    ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
    EXPECT_EQ(a.text, R"({"token":"cmd-token-77","user":{"id":"u1","name":"Stand-in"},"adopted":0})");
    EXPECT_EQ(raised_.load(), 1);

    a = sim_.call("main", "link_authorize", {{"apiBase", standin_.base()}, {"token", "cmd-token-77"}, {"provider", "gh"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
    EXPECT_TRUE(a.value["query"].get<std::string>().starts_with("link_claim=")) << a.text;

    standin_.set_faults({{{"path", "^/v1/teams"}, {"status", 403}, {"body", R"({"error":"not allowed"})"}}});
    a = sim_.call("main", "calendar_authorize",
                  {{"apiBase", standin_.base()}, {"token", "cmd-token-77"}, {"provider", "ms"}, {"purpose", "teams"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(a.failure, "the server answered 403: not allowed");

    a = sim_.call("main", "calendar_authorize", {{"apiBase", standin_.base()}, {"token", "t"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("invalid args `provider` for command `calendar_authorize`")) << a.failure;
}

// No browser could be opened (the opener failed): the main page is handed the address, in whatever
// shell it shows, and the flow goes on waiting until the address is opened by hand: the sign-in, a
// link of another way to sign in, and the pairing of a calendar, Slack, Teams and a mailbox alike.
TEST(SignInCommandsNoBrowser, TheMainPageGetsTheAddressAndTheFlowWaitsForIt) {
    test_support::Standin standin{{"--token", "cmd-token-77"}};
    auto refusing = std::make_shared<testing::SimBrowser>(testing::SimBrowser::Mode::Refuse);
    auto events = std::make_shared<app::AppEvents>();
    app::testing::SimApp sim([&](shell::CommandRegistry& registry) {
        BrowserFlowHooks hooks;
        hooks.browser = refusing;
        hooks.base.ports = testing::kTestPorts;
        hooks.tell_main_page = [events](std::string_view event, const std::string& url) {
            events->emit_to("main", event, json(url));
        };
        EXPECT_TRUE(register_browser_flow_commands(registry, std::move(hooks)).has_value());
    });
    app::testing::EventsBound bound(events, *sim.app);
    ASSERT_NE(sim.sim->name(), "browser");
    testing::CallbackPortsHeld held;
    const json linking = {{"apiBase", standin.base()}, {"token", "cmd-token-77"}, {"provider", "google"}};
    auto pairing = [&](const char* purpose) {
        json args = linking;
        args["purpose"] = purpose;
        return args;
    };
    struct Case {
        const char* command;
        json args;
        std::string_view event;
        std::string address_starts;
    } cases[] = {
        {"sign_in", {{"apiBase", standin.base()}, {"deviceName", "desk"}, {"provider", "google"}}, kSignInAddressEvent,
         standin.base() + "/oauth/authorize?client_id=mivo-desktop&"},
        {"link_authorize", linking, kLinkAddressEvent, standin.base() + "/oauth/provider?"},
        {"calendar_authorize", pairing("calendar"), kLinkAddressEvent, standin.base() + "/oauth/provider?"},
        {"calendar_authorize", pairing("slack"), kLinkAddressEvent, standin.base() + "/oauth/provider?"},
        {"calendar_authorize", pairing("teams"), kLinkAddressEvent, standin.base() + "/oauth/provider?"},
        {"calendar_authorize", pairing("mailbox"), kLinkAddressEvent, standin.base() + "/oauth/provider?"},
    };
    std::size_t opened = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.command) + " " + c.args.value("purpose", "");
        auto id = sim.sim->call("main", c.command, c.args);
        std::vector<json> shown;
        for (int i = 0; i < 500 && shown.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sim.app->run_pending();
            shown = sim.events("main", std::string(c.event));
        }
        ASSERT_EQ(shown.size(), 1u) << what;
        const std::string address = shown[0].get<std::string>();
        EXPECT_TRUE(address.starts_with(c.address_starts)) << what << ": " << address;
        ASSERT_EQ(refusing->opened().size(), ++opened) << what;
        EXPECT_EQ(refusing->opened().back(), address) << what;
        // Still waiting: no answer has come, and no other flow's event went out.
        EXPECT_FALSE(sim.sim->wait_answer(id, std::chrono::milliseconds(200)).has_value()) << what;
        const std::string_view other = c.event == kSignInAddressEvent ? kLinkAddressEvent : kSignInAddressEvent;
        EXPECT_TRUE(sim.events("main", std::string(other)).empty()) << what;
        // The person opens the address in a browser of their own.
        testing::SimBrowser person;
        person.start(address, [](Status) {});
        sim.app->run_pending();
        auto a = sim.sim->wait_answer(id, std::chrono::seconds(10));
        ASSERT_TRUE(a.has_value()) << what;
        ASSERT_EQ(a->kind, shell::Answer::Kind::json_text) << what << ": " << a->failure;
        if (c.event == kSignInAddressEvent) EXPECT_EQ(a->value["user"]["id"], "u1");
        else {
            // Each kind comes back with the claim code of its own kind.
            const std::string purpose = c.args.value("purpose", "");
            const std::string claim = c.event == kLinkAddressEvent && std::string_view(c.command) == "link_authorize"
                                          ? "link_claim="
                                          : (purpose == "calendar" ? std::string("calendar") : purpose) + "_claim=";
            EXPECT_TRUE(a->value["query"].get<std::string>().starts_with(claim)) << what << ": " << a->text;
        }
        sim.sim->clear_events();
    }
}

// A press takes its place as its call is read, not when a command worker gets to it: while every
// worker is busy a sign-in still opens the browser, and a second press ends the first one, so the
// page waits on the provider pressed last.
TEST(SignInCommandsOrder, PressesTakeTheirPlacesInTheOrderTheyWereMadeWhileTheWorkersAreBusy) {
    test_support::Standin standin{{"--token", "cmd-token-77"}};
    auto holding = std::make_shared<testing::SimBrowser>(testing::SimBrowser::Mode::Hold);
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    app::testing::SimApp sim([&](shell::CommandRegistry& registry) {
        BrowserFlowHooks hooks;
        hooks.browser = holding;
        hooks.base.ports = testing::kTestPorts;
        EXPECT_TRUE(register_browser_flow_commands(registry, std::move(hooks)).has_value());
        // A slow command of another subsystem that holds a worker until the test lets it go.
        EXPECT_TRUE(registry
                        .add("offer_state",
                             [&](shell::App&, const shell::Args&, const shell::Responder& r) {
                                 std::unique_lock lk(lock);
                                 cv.wait(lk, [&] { return released; });
                                 r.ok_text("null");
                             })
                        .has_value());
    });
    std::vector<std::uint64_t> slow;
    for (int i = 0; i < 2; ++i) slow.push_back(sim.sim->call("main", "offer_state", json::object()));
    sim.app->run_pending();
    testing::CallbackPortsHeld held;
    auto press = [&](const char* provider) {
        auto id = sim.sim->call("main", "sign_in",
                                {{"apiBase", standin.base()}, {"deviceName", "desk"}, {"provider", provider}});
        sim.app->run_pending();
        return id;
    };
    auto google = press("google");
    auto microsoft = press("microsoft");
    for (int i = 0; i < 500 && holding->opened().size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto first = sim.sim->wait_answer(google, std::chrono::seconds(10));
    {
        std::lock_guard lk(lock);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(first.has_value()) << "the first press waited for a busy worker";
    ASSERT_EQ(first->kind, shell::Answer::Kind::failure);
    EXPECT_EQ(first->failure, "canceled|why=superseded");
    ASSERT_FALSE(holding->opened().empty()) << "the second press waited for a busy worker";
    EXPECT_NE(holding->opened().back().find("provider=microsoft"), std::string::npos) << holding->opened().back();
    EXPECT_FALSE(sim.sim->wait_answer(microsoft, std::chrono::milliseconds(200)).has_value())
        << "the press made last was ended";
    for (auto id : slow) EXPECT_TRUE(sim.sim->wait_answer(id, std::chrono::seconds(10)).has_value());
    // The person comes back from the provider pressed last.
    const std::string url = holding->opened().back();
    testing::SimBrowser person;
    person.start(url, [](Status) {});
    sim.app->run_pending();
    auto last = sim.sim->wait_answer(microsoft, std::chrono::seconds(10));
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->kind, shell::Answer::Kind::json_text) << last->failure;
    EXPECT_EQ(last->value["user"]["id"], "u1");
}

// Outside that call no case of this program holds them (each case runs as a process of its own).
TEST(SignInCommandsPorts, TheProgramsCallbackPortsAreLeftFreeOutsideTheCallThatHoldsThem) {
    EXPECT_EQ(testing::callback_ports_held_here(), std::vector<std::uint16_t>{});
}

}  // namespace
}  // namespace mivo::service
