// The setup step over the simulated shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/setup.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using testing::SimApp;

// Runs the setup step against a simulated shell and checks what it leaves behind: the desktop
// calls in order, whether the main window shows, the marker file, the held launch links and the
// exit code. A test builds a rig, may write a dated marker, takes the parts, changes one or two of
// them and hands them to setup_app. The marker has to be on the disk before that call, because
// setup both reads and deletes it.
class RecordingDesktop final : public DesktopSurface {
public:
    std::vector<std::string> calls;
    bool fail_tray = false;
    Status build_tray(shell::App&) override {
        calls.push_back("tray");
        if (fail_tray) return fail("the app icon, which is also the tray icon");
        return {};
    }
    void listen_pill_settings(shell::App&) override { calls.push_back("pill-settings"); }
    void listen_pill_card(shell::App&) override { calls.push_back("pill-card"); }
    void allow_main_microphone(shell::App&) override { calls.push_back("microphone"); }
};

struct SetupRig {
    SimApp s;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    int schemes = 0;
    // The parts point into the rig: the clock by address, the scheme counter through `this`. The
    // rig must therefore outlive every use of them and stay where it is.
    SetupParts parts() {
        SetupParts p;
        p.clock = &s.clock;
        p.version = "0.2.253";
        p.desktop = desktop;
        p.register_url_scheme = [this] { ++schemes; };
        return p;
    }
    void marker(std::string_view text, std::chrono::seconds age) {
        { std::ofstream(s.marker) << text; }
        // The stream above is closed by its own block first, since a later flush would renew the
        // file's time. The age counts back from the simulated clock, so the machine's real time
        // plays no part.
        auto when = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(s.clock.wall_ms()) - age);
        std::filesystem::last_write_time(s.marker, std::chrono::file_clock::from_sys(when));
    }
};

TEST(SetupApp, RunsItsStepsInOrderAndGrantsTheUpdater) {
    SetupRig t;
    // The refusal before setup is the baseline: the same call fails with another message
    // afterwards, which shows that setup_app made the grant.
    EXPECT_EQ(t.s.call("main", "plugin:updater|check").failure, "Command plugin:updater|check not allowed by ACL");
    ASSERT_TRUE(setup_app(*t.s.app, t.parts()).has_value());
    EXPECT_EQ(t.desktop->calls, (std::vector<std::string>{"tray", "pill-settings", "pill-card", "microphone"}));
    EXPECT_EQ(t.schemes, 1);
    EXPECT_TRUE(t.s.visible("main"));
    // Granted now; the sim app has no updater plugin, so the call reaches no body.
    EXPECT_EQ(t.s.call("main", "plugin:updater|check").failure, "command plugin:updater|check not found");
    EXPECT_FALSE(t.s.app->exit_code().has_value());
}

TEST(SetupApp, FreshMarkerHidesMainAndALaunchLinkShowsItAgain) {
    SetupRig t;
    t.marker("0.2.253\n", 300s);
    ASSERT_TRUE(setup_app(*t.s.app, t.parts()).has_value());
    EXPECT_FALSE(t.s.visible("main"));
    EXPECT_FALSE(std::filesystem::exists(t.s.marker));

    SetupRig u;
    u.marker("0.2.253", 60s);
    auto p = u.parts();
    // The marker alone would hide the window, as in the first half. The link wins, and it is kept
    // until the page takes it with early_take.
    p.launch_args = {"mivo:open"};
    ASSERT_TRUE(setup_app(*u.s.app, p).has_value());
    EXPECT_TRUE(u.s.visible("main"));
    EXPECT_EQ(u.s.call("main", "early_take", {{"event", "mivo://opened"}}).value,
              nlohmann::json::array({"mivo:open"}));
}

TEST(SetupApp, StaleOrForeignMarkerKeepsMainShownAndIsDeleted) {
    // Each pair breaks one condition only: 1260 s is too old for the right version, and 10 s is
    // fresh but names another version.
    for (auto [text, age] : {std::pair{"0.2.253", 1260}, std::pair{"0.2.252", 10}}) {
        SetupRig t;
        t.marker(text, std::chrono::seconds(age));
        ASSERT_TRUE(setup_app(*t.s.app, t.parts()).has_value());
        EXPECT_TRUE(t.s.visible("main"));
        EXPECT_FALSE(std::filesystem::exists(t.s.marker));
    }
}

TEST(SetupApp, ACopyNotServingTheSingleInstanceFacilityEnds) {
    SetupRig t;
    t.marker("0.2.253", 10s);
    auto p = t.parts();
    p.owns_single_instance = [] { return false; };
    // Ending is no error here: setup returns success and asks for exit code 0, before any desktop
    // step or scheme registration has run.
    ASSERT_TRUE(setup_app(*t.s.app, p).has_value());
    EXPECT_EQ(t.s.app->exit_code(), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(t.s.marker));
    EXPECT_TRUE(t.desktop->calls.empty());
    EXPECT_EQ(t.schemes, 0);
}

TEST(SetupApp, ATrayFailureFailsTheSetup) {
    SetupRig t;
    t.desktop->fail_tray = true;
    auto st = setup_app(*t.s.app, t.parts());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "the app icon, which is also the tray icon");
    // The scheme is registered only after the tray was built, so a failed tray leaves the count at
    // 0.
    EXPECT_EQ(t.schemes, 0);
}

TEST(SetupApp, WithoutAMainWindow) {
    SetupRig t;
    ASSERT_TRUE(t.s.window("main").destroy().has_value());
    t.s.app->run_pending();
    t.marker("0.2.253", 10s);
    auto p = t.parts();
    p.launch_args = {"mivo:x"};
    ASSERT_TRUE(setup_app(*t.s.app, p).has_value());
    EXPECT_EQ(t.schemes, 1);
    // With no main window the link is still held, and the fresh marker has nothing to hide, which
    // must not fail the setup.
    EXPECT_EQ(t.s.app->state<Early>().held_count(), 1u);
}

TEST(MainWindowEvents, ClosingMainOnlyHidesIt) {
    SimApp s;
    // No setup_app here: hiding in place of closing already holds for the app as the fixture
    // builds it.
    s.sim->user_close("main");
    s.app->run_pending();
    ASSERT_TRUE(s.app->window("main").has_value());
    EXPECT_FALSE(s.visible("main"));
}

}  // namespace
}  // namespace mivo::app
