/*
 * Checks the arithmetic that places the pill and the card on a monitor, with expected values
 * worked out by hand. Sizes and places are computed in logical pixels, which are physical pixels
 * divided by the monitor's scale, and become whole physical pixels only in the last step. Most
 * tests run a table of rows through pure functions and need no display. The last one drives a
 * simulated shell, whose monitors and cursor decide which monitor is chosen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/windows/geometry.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::windows {
namespace {

using testing::monitor;

// width, height, x and y are logical; at and size are the same rectangle in physical pixels. The
// origin is global, so a monitor left of the primary gives a negative x.
struct PillRow {
    const char* name;
    shell::Monitor screen;
    double width, height;
    double x, y;
    shell::PhysicalPosition at;
    shell::PhysicalSize size;
};

TEST(PillGeometry, CentredAtTheBottomOfTheWorkArea) {
    const PillRow rows[] = {
        {"96 dpi", monitor(0, 0, 1920, 1080, 1.0, 1040), 200, 40, 860, 986, {860, 986}, {200, 40}},
        {"144 dpi", monitor(0, 0, 2880, 1620, 1.5, 1560), 200, 40, 860, 986, {1290, 1479}, {300, 60}},
        {"left of the primary", monitor(-1920, 0, 1920, 1080, 1.0, 1040), 44, 8, -1920 + 938, 1018, {-982, 1018},
         {44, 8}},
        {"work area below a top bar", monitor(0, 30, 1280, 800, 1.25, 770), 100, 20, 462, 24 + 616 - 34,
         {578, 758}, {125, 25}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // At 144 dpi the work area is 2880 / 1.5 = 1920 by 1560 / 1.5 = 1040, so x = (1920 - 200)
        // / 2 = 860 and y = 1040 - 40 - 14 = 986.
        auto p = pill_place_on(r.screen, r.width, r.height);
        EXPECT_DOUBLE_EQ(p.x, r.x);
        EXPECT_DOUBLE_EQ(p.y, r.y);
        // The top bar row lands on halves: 462 * 1.25 = 577.5 and 606 * 1.25 = 757.5 are expected
        // as 578 and 758.
        EXPECT_EQ(physical_position(p.x, p.y, p.scale), r.at);
        EXPECT_EQ(physical_size(r.width, r.height, p.scale), r.size);
    }
}

TEST(PillGeometry, SizeIsClampedToItsRange) {
    struct Row {
        double w, h, cw, ch;
    } rows[] = {{10, 1000, 44, 560}, {500, 4, 480, 8}, {200, 40, 200, 40}, {-3, -3, 44, 8},
                {std::nan(""), std::nan(""), 44, 8}, {44, 8, 44, 8}, {480.5, 560.5, 480, 560}};
    for (const auto& r : rows) {
        // Width is held to 44..480 and height to 8..560, each on its own; NaN must give the lower
        // end.
        auto s = clamp_pill_size(r.w, r.h);
        EXPECT_EQ(s.width, r.cw) << r.w;
        EXPECT_EQ(s.height, r.ch) << r.h;
    }
}

// At every scale the pill lies inside the work area with 14 logical pixels below it: pill_size's
// largest pill is made smaller where the work area is not tall (or wide) enough.
TEST(PillGeometry, ThePillStaysInsideTheWorkAreaWithItsGap) {
    shell::Monitor top_panel = monitor(0, 0, 1920, 1080, 2.0);
    // At scale 2 the work area starts at 15.5 and is 524.5 high. Less the gap of 14 that leaves
    // 510.5, cut to a whole 510, so y = 15.5 + 524.5 - 510 - 14 = 16.
    top_panel.work_position = {0, 31};  // a panel 31 pixels high above
    top_panel.work_size = {1920, 1049};
    struct Row {
        const char* name;
        shell::Monitor screen;
        double width, height;
        double want_w, want_h, want_y;
    } rows[] = {
        {"200 % on 1920 x 1080", monitor(0, 0, 1920, 1080, 2.0), 480, 560, 480, 526, 0},
        {"200 % below a panel of odd height", top_panel, 480, 560, 480, 510, 16},
        {"150 % on 1280 x 800", monitor(0, 0, 1280, 800, 1.5), 480, 560, 480, 519, 533.0 + 1.0 / 3 - 519 - 14},
        {"100 % on 1920 x 1080: room enough", monitor(0, 0, 1920, 1080, 1.0, 1040), 480, 560, 480, 560, 1040 - 560 - 14},
        {"a work area narrower than the pill", monitor(0, 0, 800, 600, 2.0), 480, 40, 400, 40, 300 - 40 - 14},
        {"smaller than the smallest pill: the smallest", monitor(0, 0, 40, 10, 1.0), 480, 560, 44, 8, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto size = pill_size_within(r.screen, clamp_pill_size(r.width, r.height));
        EXPECT_DOUBLE_EQ(size.width, r.want_w);
        EXPECT_DOUBLE_EQ(size.height, r.want_h);
        auto p = pill_place_on(r.screen, size.width, size.height);
        EXPECT_NEAR(p.y, r.want_y, 1e-9);
        // In the last row the smallest pill and its gap need 22 pixels of 10, so the top edge wins
        // and y stays 0 instead of -12.
        EXPECT_GE(p.y, r.screen.work_position.y / p.scale);
    }
}

TEST(CardGeometry, TopRightCornerOfTheWorkArea) {
    shell::Monitor m = monitor(960, 30, 960, 1050, 1.5);
    // The work area's right edge is (960 + 960) / 1.5 = 1280 and x is 404 left of it; the top is
    // 30 / 1.5 = 20, with no gap.
    auto p = card_place_on(m);
    EXPECT_DOUBLE_EQ(p.x, 876);
    EXPECT_DOUBLE_EQ(p.y, 20);
    auto plain = card_place_on(monitor(0, 0, 1920, 1080, 1.0, 1040));
    EXPECT_DOUBLE_EQ(plain.x, 1516);
    EXPECT_DOUBLE_EQ(plain.y, 0);
}

TEST(CardAndHelperGeometry, HeightsAreClamped) {
    struct Row {
        double asked, card, helper;
    } rows[] = {{20, 48, 60}, {1000, 640, 320}, {200, 200, 200}, {123.4, 123.4, 123.4}, {-5, 48, 60},
                {std::nan(""), 48, 60}, {630, 630, 320}, {50, 50, 60}};
    for (const auto& r : rows) {
        // The card's range is 48..640 and the helper's 60..320, so 50 passes for one and is raised
        // for the other.
        EXPECT_DOUBLE_EQ(clamp_card_height(r.asked), r.card) << r.asked;
        EXPECT_DOUBLE_EQ(clamp_helper_height(r.asked), r.helper) << r.asked;
    }
}

TEST(PhysicalPixels, HalvesGoAwayFromZeroAndEndsSaturate) {
    EXPECT_EQ(physical_position(0.5, -0.5, 1), (shell::PhysicalPosition{1, -1}));
    EXPECT_EQ(physical_position(2.5, -2.5, 1), (shell::PhysicalPosition{3, -3}));
    EXPECT_EQ(physical_position(1e12, -1e12, 1), (shell::PhysicalPosition{std::numeric_limits<std::int32_t>::max(),
                                                                          std::numeric_limits<std::int32_t>::min()}));
    // Sizes are unsigned, so a negative length becomes 0 rather than wrapping round.
    EXPECT_EQ(physical_size(-10, 1e12, 1), (shell::PhysicalSize{0, std::numeric_limits<std::uint32_t>::max()}));
    EXPECT_EQ(physical_size(123.4, 0.5, 1), (shell::PhysicalSize{123, 1}));
}

TEST(PlacementMonitor, CursorMonitorThenPrimaryThenNone) {
    testing::DeskApp t;
    // This has to run before set_monitors, while there is no monitor to fall back on.
    EXPECT_FALSE(placement_monitor(*t.app).has_value());
    auto left = monitor(-1920, 0, 1920, 1080, 1.0);
    auto primary = monitor(0, 0, 2560, 1440, 1.0);
    left.name = "left";
    primary.name = "primary";
    t.sim->set_monitors({primary, left});
    EXPECT_EQ(placement_monitor(*t.app)->name, "primary");  // no cursor
    t.sim->set_cursor(shell::PhysicalPosition{-100, 500});
    EXPECT_EQ(placement_monitor(*t.app)->name, "left");
    t.sim->set_cursor(shell::PhysicalPosition{9000, 9000});  // on no monitor
    EXPECT_EQ(placement_monitor(*t.app)->name, "primary");
}

}  // namespace
}  // namespace mivo::app::windows
