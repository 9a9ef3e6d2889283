// The readings keep to their budgets on a real desktop: a GTK window with 5 000 labels beside the
// entry, the same window late to answer (stopped for a moment, as on a busy machine) and hung
// (stopped), under Xvfb with the accessibility bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/paste.hpp"
#include "platform/desktop/atspi/linux_desktop.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Generous beside the budgets (150, 250 and 500 ms) for a busy machine; far below the seconds
// that a reading took when every call across the bus could wait half a second and a walk could
// fetch thousands of children in one go.
constexpr Ms kSlack{500};
// The accessibility library may make two round trips for one call to a hung application, each
// waiting the time left: a reading that meets a hung application ends within twice its budget.
Ms hung_limit(Ms budget) { return 2 * budget + Ms{300}; }

template <class F>
Ms timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
}

TEST(DeliveryBudgetsOnGtk, AWideWindowAndAHungApplicationKeepEachReadingWithinItsBudget) {
    test_support::XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    test_support::SessionBus bus;
    if (bus.pid <= 0) GTEST_SKIP() << "no session bus";
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    test_support::EntryApp app(MIVO_ENTRY_APP, "Dear Ana", 8, 5000);
    ASSERT_GT(app.pid, 0);
    auto xid = app.line(30s);
    ASSERT_TRUE(xid) << "the entry window did not show";
    test_support::activate(server.display, static_cast<xcb_window_t>(std::stoul(*xid)));
    auto made = desktop::make_linux_desktop();
    ASSERT_TRUE(made) << made.error();
    auto& desk = **made;
    Clock& clock = system_clock();
    bool focused = false;
    for (int i = 0; i < 150 && !focused; ++i) {
        if (desk.accessibility()) {
            if (auto focus = desk.focused_element()) {
                desk.release(focus->id);
                focused = true;
            }
        }
        if (!focused) std::this_thread::sleep_for(100ms);
    }
    if (!focused && !desk.accessibility()) GTEST_SKIP() << "no accessibility bus: " << desk.accessibility().error();
    ASSERT_TRUE(focused) << "the entry never had the focus";
    const auto app_exe = foreground_app_exe(desk);

    // The window's words: the walk stops at its 150 ms, cut, and a delivery that asks for its
    // target meanwhile is not held up by it.
    std::optional<WindowTexts> texts;
    std::promise<void> walking;
    Ms walk{};
    std::thread walker([&] {
        walking.set_value();
        walk = timed([&] { texts = collect_window_texts(desk, clock, WindowLimits{}); });
    });
    walking.get_future().wait();
    std::this_thread::sleep_for(20ms);
    Result<FocusTarget> target = fail("not asked");
    const Ms delivery = timed([&] { target = focused_text_target(desk, clock, app_exe); });
    walker.join();
    ASSERT_TRUE(texts);
    EXPECT_TRUE(texts->cut);
    EXPECT_LT(walk, 150ms + kSlack) << texts->nodes << " nodes";
    EXPECT_LT(delivery, kSlack);
    ASSERT_TRUE(target) << target.error();
    release_target(desk, *target);

    // On a busy machine the application runs late: stopped for 0.8 s, it is still found once it
    // answers; stopped for 0.6 s while its window keeps the focus, the paste's question whether the
    // focus stayed never says it moved.
    auto stall = [&](Ms length) {
        EXPECT_EQ(kill(app.pid, SIGSTOP), 0);
        return std::thread([pid = app.pid, length] {
            std::this_thread::sleep_for(length);
            kill(pid, SIGCONT);
        });
    };
    std::thread waking = stall(800ms);
    Result<FocusTarget> kept = fail("not asked");
    const Ms late = timed([&] { kept = focused_text_target(desk, clock, app_exe); });
    waking.join();
    ASSERT_TRUE(kept) << kept.error() << " after " << late.count() << " ms";
    EXPECT_LT(late, kFocusQuestionTime + kSlack);
    waking = stall(600ms);
    FocusCheck stalled = FocusCheck::moved;
    const Ms check = timed([&] { stalled = check_focus_on_target(desk, *kept); });
    waking.join();
    EXPECT_NE(stalled, FocusCheck::moved) << "after " << check.count() << " ms";
    EXPECT_EQ(check_focus_on_target(desk, *kept), FocusCheck::still);

    // The application hangs: each reading gives up within its budget.
    ASSERT_EQ(kill(app.pid, SIGSTOP), 0);
    std::optional<std::string> before;
    const Ms cursor = timed([&] { before = read_text_before_cursor(desk, clock, kBeforeCursorUnits); });
    const Ms window = timed([&] { texts = collect_window_texts(desk, clock, WindowLimits{}); });
    const Ms focus = timed([&] { target = focused_text_target(desk, clock, app_exe); });
    FocusCheck hung = FocusCheck::still;
    const Ms hung_check = timed([&] { hung = check_focus_on_target(desk, *kept); });
    kill(app.pid, SIGCONT);
    std::printf("walk %lld ms (%zu nodes), delivery meanwhile %lld ms; late: target %lld ms, focus check %lld ms; "
                "hung: before cursor %lld ms, window %lld ms, target %lld ms, focus check %lld ms\n",
                static_cast<long long>(walk.count()), texts ? texts->nodes : 0, static_cast<long long>(delivery.count()),
                static_cast<long long>(late.count()), static_cast<long long>(check.count()),
                static_cast<long long>(cursor.count()), static_cast<long long>(window.count()),
                static_cast<long long>(focus.count()), static_cast<long long>(hung_check.count()));
    EXPECT_FALSE(before);
    EXPECT_LT(cursor, hung_limit(kFieldReadingTime));
    EXPECT_LT(window, 150ms + kSlack);
    EXPECT_LT(focus, hung_limit(kFocusQuestionTime));
    // Its window still has the focus: the question stays open rather than saying the focus moved.
    EXPECT_EQ(hung, FocusCheck::unanswered);
    EXPECT_LT(hung_check, hung_limit(kFocusCheckTime));
    if (target) release_target(desk, *target);
    release_target(desk, *kept);
}

}  // namespace
}  // namespace mivo::dictation
