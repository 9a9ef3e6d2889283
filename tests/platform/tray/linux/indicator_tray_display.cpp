// What the tray says about the desktop's tray host, on an X server and a session bus of the test's
// own: the line that there is none only once the bus has said so, and a host that comes later said
// too. Skipped where Xvfb is missing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/tray/linux/indicator_tray.hpp"
#include "tests/support/stderr_copy.hpp"
#include "tests/support/tray_host.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::tray {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoHost = "warning tray: no tray host answers on the session bus";
constexpr std::string_view kHostCame = "info tray: a tray host came on the session bus";

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The old-style status icons (XEmbed tray icons, GTK's GtkTrayIcon windows) this process has made.
std::size_t status_icons() {
    std::size_t n = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (std::string_view(G_OBJECT_TYPE_NAME(w->data)) == "GtkTrayIcon") ++n;
    g_list_free(windows);
    return n;
}

// Runs the default main context (where the tray's answers land) until `done` or 20 s.
template <class F>
bool turn_until(F done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class TrayHostLines : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("WAYLAND_DISPLAY");
        x_.emplace();
        if (x_->display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb is missing)";
        setenv("DISPLAY", x_->display.c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        folder_ = std::filesystem::temp_directory_path() / ("mivo-tray-lines-" + std::to_string(getpid()));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    Status build(IndicatorTray& tray) {
        return tray.build("mivo", IconImage{std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16},
                          {MenuEntry::item("quit", "Quit", true)}, [](std::string_view) {}, [](IconEvent) {});
    }
    std::filesystem::path folder_;

private:
    std::optional<test_support::XServer> x_;
};

// No host at first: said once the bus has answered; a host that comes later takes the item, and
// that is said too, once.
TEST_F(TrayHostLines, ALaterHostIsSaid) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    test_support::StderrCopy copy;
    {
        IndicatorTray tray(folder_);
        ASSERT_TRUE(build(tray).has_value());
        const bool answered = turn_until([&] { return tray.host_known().has_value(); });
        EXPECT_TRUE(answered);
        EXPECT_EQ(tray.host_known(), std::optional<bool>(false));
        test_support::TrayHost host;
        ASSERT_TRUE(host.owned());
        EXPECT_TRUE(turn_until([&] { return host.item().has_value() && tray.host_known() == std::optional<bool>(true); }))
            << "the host that came later has no item, or the tray did not hear of it";
        EXPECT_TRUE(tray.host_present());
    }
    const std::string err = copy.take();
    EXPECT_EQ(count(err, kNoHost), 1u) << err;
    EXPECT_EQ(count(err, kHostCame), 1u) << err;
}

// A bus that answers seconds late (a busy machine: here its daemon is stopped for 3 s while the tray
// is built) does not make the tray say that no host answers while one does.
TEST_F(TrayHostLines, ABusThatAnswersLateIsWaitedFor) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    test_support::TrayHost host;
    ASSERT_TRUE(host.owned());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // made while the bus answers
    ASSERT_NE(bus, nullptr);
    test_support::StderrCopy copy;
    {
        IndicatorTray tray(folder_);
        ASSERT_EQ(kill(session.pid, SIGSTOP), 0);
        std::thread wake([pid = session.pid] {
            std::this_thread::sleep_for(3s);
            kill(pid, SIGCONT);
        });
        const bool built = build(tray).has_value();
        wake.join();
        EXPECT_TRUE(built);
        EXPECT_TRUE(turn_until([&] { return host.item().has_value() && tray.host_known().has_value(); }))
            << "the tray's item never reached the host, or the tray never heard of it";
        EXPECT_EQ(tray.host_known(), std::optional<bool>(true));
    }
    kill(session.pid, SIGCONT);
    g_object_unref(bus);
    const std::string err = copy.take();
    EXPECT_EQ(count(err, kNoHost), 0u) << err;
    EXPECT_EQ(count(err, kHostCame), 0u) << err;
}

// A host that leaves while the session goes on (the panel ended) is said, once; a host that leaves
// with the session, its bus closing a moment later as at a log-out, is not: the program ends with
// the bus (here the test goes on, the bus's end left to it). Each case on a bus of its own: the
// indicator library keeps the first bus of the process.
void host_leaves(const std::filesystem::path& folder, bool bus_ends, std::function<Status(IndicatorTray&)> build) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto host = std::make_optional<test_support::TrayHost>();
    ASSERT_TRUE(host->owned());
    test_support::StderrCopy copy;
    {
        IndicatorTray tray(folder);
        EXPECT_TRUE(build(tray).has_value());
        EXPECT_TRUE(turn_until([&] { return host->item().has_value() && tray.host_known() == std::optional<bool>(true); }));
        host.reset();
        if (bus_ends) {
            std::this_thread::sleep_for(100ms);
            kill(session.pid, SIGTERM);
            EXPECT_TRUE(turn_until([&] { return g_dbus_connection_is_closed(bus); })) << "the bus did not end";
        } else {
            EXPECT_TRUE(turn_until([&] { return tray.host_known() == std::optional<bool>(false); }));
        }
        const auto until = std::chrono::steady_clock::now() + 2s;  // past the wait before the line
        turn_until([&] { return std::chrono::steady_clock::now() > until; });
        // Nothing stands in for the item while no host shows it: the library's old-style status
        // icon, which it would make here, is the one that crashed the program.
        EXPECT_EQ(status_icons(), 0u);
    }
    const std::string err = copy.take();
    EXPECT_EQ(count(err, kNoHost), bus_ends ? 0u : 1u) << err;
    g_object_unref(bus);
}

TEST_F(TrayHostLines, AHostThatLeavesWhileTheSessionGoesOnIsSaid) {
    host_leaves(folder_, false, [this](IndicatorTray& tray) { return build(tray); });
}

TEST_F(TrayHostLines, AHostThatLeavesWithTheSessionIsNotSaid) {
    host_leaves(folder_, true, [this](IndicatorTray& tray) { return build(tray); });
}

// A panel that restarts: the host leaves and a new one comes. The item is offered to the new host,
// the tray hears of both changes, and nothing took the item's place meanwhile.
TEST_F(TrayHostLines, AHostThatComesBackTakesTheItemAgain) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto host = std::make_optional<test_support::TrayHost>();
    ASSERT_TRUE(host->owned());
    test_support::StderrCopy copy;
    {
        IndicatorTray tray(folder_);
        ASSERT_TRUE(build(tray).has_value());
        EXPECT_TRUE(turn_until([&] { return host->item().has_value() && tray.host_known() == std::optional<bool>(true); }));
        host.reset();
        EXPECT_TRUE(turn_until([&] { return tray.host_known() == std::optional<bool>(false); }));
        const auto until = std::chrono::steady_clock::now() + 1500ms;  // past the library's wait before its fallback
        turn_until([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_EQ(status_icons(), 0u);
        host.emplace();
        ASSERT_TRUE(host->owned());
        EXPECT_TRUE(turn_until([&] { return host->item().has_value() && tray.host_known() == std::optional<bool>(true); }))
            << "the host that came back has no item, or the tray did not hear of it";
        EXPECT_EQ(status_icons(), 0u);
    }
    host.reset();
    const std::string err = copy.take();
    EXPECT_EQ(count(err, kNoHost), 1u) << err;
    EXPECT_EQ(count(err, kHostCame), 1u) << err;
}

// Without any host from the start, the item waits for one, and nothing stands in for it.
TEST_F(TrayHostLines, NoHostMakesNoStatusIcon) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    IndicatorTray tray(folder_);
    ASSERT_TRUE(build(tray).has_value());
    EXPECT_TRUE(turn_until([&] { return tray.host_known() == std::optional<bool>(false); }));
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    turn_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(status_icons(), 0u);
}

}  // namespace
}  // namespace mivo::tray
