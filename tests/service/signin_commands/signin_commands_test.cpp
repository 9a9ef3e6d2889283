// sign_in, link_authorize and calendar_authorize called as a page calls them: through the
// dispatcher of a simulated application, with a simulated browser, against the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
              hooks.show_main_window = [this](shell::App&) { ++raised_; };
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
    EXPECT_TRUE(a.value["query"].get<std::string>().starts_with("code=")) << a.text;

    standin_.set_faults({{{"path", "^/v1/teams"}, {"status", 403}, {"body", R"({"error":"not allowed"})"}}});
    a = sim_.call("main", "calendar_authorize",
                  {{"apiBase", standin_.base()}, {"token", "cmd-token-77"}, {"provider", "ms"}, {"purpose", "teams"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(a.failure, "not allowed");

    a = sim_.call("main", "calendar_authorize", {{"apiBase", standin_.base()}, {"token", "t"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("invalid args `provider` for command `calendar_authorize`")) << a.failure;
}

// No browser could be opened (the opener failed): the main page is handed the address, in whatever
// shell it shows, and the sign-in goes on waiting until the address is opened by hand.
TEST(SignInCommandsNoBrowser, TheMainPageGetsTheAddressAndTheSignInWaitsForIt) {
    test_support::Standin standin;
    auto refusing = std::make_shared<testing::SimBrowser>(testing::SimBrowser::Mode::Refuse);
    app::testing::SimApp sim([&](shell::CommandRegistry& registry) {
        BrowserFlowHooks hooks;
        hooks.browser = refusing;
        hooks.base.ports = testing::kTestPorts;
        EXPECT_TRUE(register_browser_flow_commands(registry, std::move(hooks)).has_value());
    });
    ASSERT_NE(sim.sim->name(), "browser");
    testing::CallbackPortsHeld held;
    auto id = sim.sim->call("main", "sign_in", {{"apiBase", standin.base()}, {"deviceName", "desk"}, {"provider", "google"}});
    sim.app->run_pending();
    std::vector<nlohmann::json> shown;
    for (int i = 0; i < 500 && shown.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sim.app->run_pending();
        shown = sim.events("main", std::string(kSignInAddressEvent));
    }
    ASSERT_EQ(shown.size(), 1u);
    const std::string address = shown[0].get<std::string>();
    EXPECT_TRUE(address.starts_with(standin.base() + "/oauth/authorize?client_id=mivo-desktop&")) << address;
    EXPECT_EQ(refusing->opened(), std::vector<std::string>{address});
    // Still waiting: no answer has come.
    EXPECT_FALSE(sim.sim->wait_answer(id, std::chrono::milliseconds(200)).has_value());
    // The person opens the address in a browser of their own.
    testing::SimBrowser person;
    person.start(address, [](Status) {});
    sim.app->run_pending();
    auto a = sim.sim->wait_answer(id, std::chrono::seconds(10));
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->kind, shell::Answer::Kind::json_text) << a->failure;
    EXPECT_EQ(a->value["user"]["id"], "u1");
}

// Outside that call no case of this program holds them (each case runs as a process of its own).
TEST(SignInCommandsPorts, TheProgramsCallbackPortsAreLeftFreeOutsideTheCallThatHoldsThem) {
    EXPECT_EQ(testing::callback_ports_held_here(), std::vector<std::uint16_t>{});
}

}  // namespace
}  // namespace mivo::service
