// The pointer watch's wake against a real X server (an Xvfb of the test's own; skipped when Xvfb is
// missing): the pointer moved by XTest, as a mouse moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/shell/gtk/x11_motion_wake.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::shell::x11 {
namespace {

using namespace std::chrono_literals;

// Moves the pointer by (dx, dy) as a device does (XTest's motion, which raw motion reports; a warp,
// xdotool's absolute mousemove, is not a device's motion and is not reported).
bool move_pointer(const std::string& display, int dx, int dy) {
    const std::string cmd = "DISPLAY=" + display + " xdotool mousemove_relative -- " + std::to_string(dx) + " " +
                            std::to_string(dy) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool within(const std::atomic<int>& n, int want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (n.load() < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return n.load() >= want;
}

class MotionWakeDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test_support::XServer>();
        if (server_->display.empty()) GTEST_SKIP() << "Xvfb is missing or did not start";
        if (!move_pointer(server_->display, 10, 10)) GTEST_SKIP() << "xdotool is missing";
    }
    std::unique_ptr<test_support::XServer> server_;
};

TEST_F(MotionWakeDisplay, AMovePokesOnceAndOnlyWhileArmed) {
    MotionWake wake(server_->display);
    std::atomic<int> pokes{0};
    ASSERT_TRUE(wake.arm([&] { pokes.fetch_add(1); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pokes.load(), 0);  // armed, the pointer resting: nothing
    ASSERT_TRUE(move_pointer(server_->display, 200, 300));
    EXPECT_TRUE(within(pokes, 1, 5s));
    // Called once: later moves poke nothing until it is armed again.
    ASSERT_TRUE(move_pointer(server_->display, 400, 300));
    ASSERT_TRUE(move_pointer(server_->display, 500, 300));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pokes.load(), 1);
    ASSERT_TRUE(wake.arm([&] { pokes.fetch_add(10); }));
    ASSERT_TRUE(move_pointer(server_->display, 600, 300));
    EXPECT_TRUE(within(pokes, 11, 5s));
    EXPECT_EQ(pokes.load(), 11);
}

TEST_F(MotionWakeDisplay, AFireOrANewArmTakesTheWaitingPoke) {
    MotionWake wake(server_->display);
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(wake.arm([&] { first.fetch_add(1); }));
    ASSERT_TRUE(wake.arm([&] { second.fetch_add(1); }));  // replaces the first
    wake.fire();                                          // a window moved: called here and now
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    ASSERT_TRUE(move_pointer(server_->display, 300, 300));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.load(), 1);
    wake.close();
    EXPECT_FALSE(wake.arm([&] { first.fetch_add(1); }));
}

TEST(MotionWake, WithoutAServerItSaysSo) {
    MotionWake wake(":9876");
    EXPECT_FALSE(wake.arm([] {}));
    EXPECT_FALSE(wake.arm([] {}));
}

}  // namespace
}  // namespace mivo::shell::x11
