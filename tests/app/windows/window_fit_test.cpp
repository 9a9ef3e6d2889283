#include <gtest/gtest.h>

#include <vector>

#include "app/windows/window_fit.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::windows {
namespace {

using testing::monitor;

std::vector<WorkArea> areas_of(std::initializer_list<shell::Monitor> monitors) {
    std::vector<WorkArea> out;
    for (const auto& m : monitors) out.push_back(logical_work_area(m));
    return out;
}

// The main window's minimum, and a frame as openbox draws it (a 20-pixel title bar, 1-pixel edges).
constexpr shell::LogicalSize kMin{720, 520};
constexpr shell::FrameExtents kFrame{1, 1, 20, 1};

// A monitor at 0,0 whose panels (physical pixels) keep their edges out of the work area.
shell::Monitor panelled(std::uint32_t w, std::uint32_t h, double scale, std::uint32_t top, std::uint32_t bottom = 0,
                        std::uint32_t left = 0) {
    shell::Monitor m = monitor(0, 0, w, h, scale);
    m.work_position = {std::int32_t(left), std::int32_t(top)};
    m.work_size = {w - left, h - top - bottom};
    return m;
}

TEST(WindowFit, ASavedPlaceComesBackInsideAWorkAreaThatExistsNow) {
    struct Row {
        const char* name;
        std::vector<WorkArea> areas;
        shell::FrameExtents frame;
        std::optional<shell::LogicalPosition> at;
        shell::LogicalSize size;
        std::size_t fallback;
        std::optional<shell::LogicalPosition> want_at;
        shell::LogicalSize want_size;
    } rows[] = {
        {"fits as it is", areas_of({monitor(0, 0, 1920, 1080, 1.0)}), kFrame, {{300, 150}}, {1100, 720}, 0,
         {{300, 150}}, {1100, 720}},
        {"saved on 1920 x 1080, opened on 1280 x 800: moved in whole", areas_of({monitor(0, 0, 1280, 800, 1.0)}),
         kFrame, {{300, 150}}, {1100, 720}, 0, {{1280 - 1102, 800 - 741}}, {1100, 720}},
        {"200 % on 1920 x 1080: the size first, then the place", areas_of({monitor(0, 0, 1920, 1080, 2.0)}), kFrame,
         {{300, 150}}, {1100, 720}, 0, {{0, 0}}, {959, 529}},
        {"150 % on 1280 x 800: never below the minimum, the title bar in view",
         areas_of({monitor(0, 0, 1280, 800, 1.5)}), kFrame, {{40, 30}}, {800, 560}, 0, {{40, 0}}, {800, 520}},
        {"too small even for the minimum: top-left corner in view", areas_of({monitor(0, 0, 640, 480, 1.0)}), kFrame,
         {{200, 200}}, {1100, 720}, 0, {{0, 0}}, {720, 520}},
        {"below a top bar", areas_of({monitor(0, 30, 1280, 800, 1.0, 770)}), kFrame, {{10, 0}}, {900, 600}, 0,
         {{10, 30}}, {900, 600}},
        {"on a monitor that is gone: onto the fallback one",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1280, 1024, 1.0)}), kFrame, {{3500, 200}},
         {1100, 720}, 1, {{3200 - 1102, 200}}, {1100, 720}},
        {"mostly on the left monitor: it stays there",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(-1280, 0, 1280, 1024, 1.0)}), kFrame, {{-1000, 100}},
         {900, 600}, 0, {{-1000, 100}}, {900, 600}},
        {"no place saved: only the size is fitted", areas_of({monitor(0, 0, 1920, 1080, 2.0)}), kFrame, std::nullopt,
         {1100, 720}, 0, std::nullopt, {959, 529}},
        {"no frame (no window manager)", areas_of({monitor(0, 0, 1280, 800, 1.0)}), shell::FrameExtents{},
         {{300, 150}}, {1280, 900}, 0, {{0, 0}}, {1280, 800}},
        {"no monitor known: left as it is", {}, kFrame, {{5000, 5000}}, {1100, 720}, 0, {{5000, 5000}},
         {1100, 720}},
        // 1040 + 26 physical pixels at the minimum, in a work area of 1053 below a 27-pixel panel: the
        // frame ends on the screen's bottom edge, the panel covering the top of the title bar.
        {"200 % on 1920 x 1080 below a 27-pixel panel: on the screen, over part of the panel",
         areas_of({panelled(1920, 1080, 2.0, 27)}), shell::FrameExtents{1, 1, 24, 2}, {{300, 150}}, {1100, 720}, 0,
         {{0, 7}}, {959, 520}},
        {"the same with no place saved: given one, since the window manager would leave it below the screen",
         areas_of({panelled(1920, 1080, 2.0, 27)}), shell::FrameExtents{1, 1, 24, 2}, std::nullopt, {1100, 720}, 0,
         {{0, 7}}, {959, 520}},
        {"a panel at the bottom: the title bar at the top, the window over the panel",
         areas_of({panelled(1920, 1080, 2.0, 0, 27)}), shell::FrameExtents{1, 1, 24, 2}, {{300, 150}}, {1100, 720},
         0, {{0, 0}}, {959, 520}},
        {"taller than the screen itself: the title bar just below the top panel",
         areas_of({panelled(1280, 800, 1.5, 40)}), kFrame, {{40, 300}}, {800, 560}, 0, {{40, 27}}, {800, 520}},
        {"a side panel and a window wider than the rest: on the screen, over the panel",
         areas_of({panelled(800, 600, 1.0, 0, 0, 100)}), kFrame, {{300, 0}}, {900, 600}, 0, {{78, 0}},
         {720, 579}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = fit_to_work_area(WindowBounds{r.at, r.size}, kMin, r.frame, r.areas, r.fallback);
        EXPECT_EQ(got.position.has_value(), r.want_at.has_value());
        if (got.position && r.want_at) {
            EXPECT_DOUBLE_EQ(got.position->x, r.want_at->x);
            EXPECT_DOUBLE_EQ(got.position->y, r.want_at->y);
        }
        EXPECT_DOUBLE_EQ(got.size.width, r.want_size.width);
        EXPECT_DOUBLE_EQ(got.size.height, r.want_size.height);
    }
}

// Whatever fits lies wholly inside the area, frame included, in whole physical pixels too.
TEST(WindowFit, AFittedWindowLiesInsideItsAreaAtEveryScale) {
    for (double scale : {1.0, 1.25, 1.5, 1.75, 2.0}) {
        for (auto screen : {shell::LogicalSize{1920, 1080}, shell::LogicalSize{1366, 768}, shell::LogicalSize{2560, 1440}}) {
            SCOPED_TRACE(std::to_string(scale) + " on " + std::to_string(int(screen.width)));
            auto areas = areas_of({monitor(0, 0, std::uint32_t(screen.width), std::uint32_t(screen.height), scale)});
            const auto& a = areas[0];
            if (a.width < kMin.width + 2 || a.height < kMin.height + 22) continue;  // the minimum cannot fit
            auto got = fit_to_work_area(WindowBounds{shell::LogicalPosition{700, 500}, {1500, 900}}, kMin, kFrame, areas, 0);
            ASSERT_TRUE(got.position.has_value());
            const double left = got.position->x * scale;
            const double top = got.position->y * scale;
            const double right = left + got.size.width * scale + kFrame.left + kFrame.right;
            const double bottom = top + got.size.height * scale + kFrame.top + kFrame.bottom;
            EXPECT_GE(left, 0);
            EXPECT_GE(top, 0);
            EXPECT_LE(right, screen.width + 1e-6);
            EXPECT_LE(bottom, screen.height + 1e-6);
            EXPECT_GE(got.size.width, kMin.width);
            EXPECT_GE(got.size.height, kMin.height);
        }
    }
}

// A window whose minimum does not fit the work area but does fit the monitor lies wholly on the
// monitor, whatever the panels and the scale, and covers the whole work area.
TEST(WindowFit, AWindowTooBigForTheWorkAreaStaysOnTheScreen) {
    int checked = 0;
    for (double scale : {1.0, 1.25, 1.5, 2.0}) {
        for (auto screen : {shell::PhysicalSize{1920, 1080}, shell::PhysicalSize{1280, 800}, shell::PhysicalSize{1366, 768},
                            shell::PhysicalSize{1280, 720}}) {
            for (std::uint32_t top : {0u, 27u, 48u}) {
                for (std::uint32_t bottom : {0u, 27u}) {
                    auto areas = areas_of({panelled(screen.width, screen.height, scale, top, bottom)});
                    const auto& a = areas[0];
                    const double frame_h = (kFrame.top + kFrame.bottom) / scale;
                    if (kMin.height + frame_h <= a.height || kMin.height + frame_h > screen.height / scale) continue;
                    SCOPED_TRACE(std::to_string(scale) + " on " + std::to_string(screen.width) + " x " +
                                 std::to_string(screen.height) + ", panels " + std::to_string(top) + " and " +
                                 std::to_string(bottom));
                    for (bool placed : {true, false}) {
                        auto got = fit_to_work_area(
                            WindowBounds{placed ? std::optional(shell::LogicalPosition{700, 500}) : std::nullopt,
                                         {1500, 900}},
                            kMin, kFrame, areas, 0);
                        ASSERT_TRUE(got.position.has_value());
                        const double y = got.position->y * scale;
                        const double bottom_edge = y + got.size.height * scale + kFrame.top + kFrame.bottom;
                        EXPECT_GE(y, 0);
                        EXPECT_LE(bottom_edge, screen.height + 1e-6);
                        EXPECT_LE(y, top + scale);  // whole logical pixels: to within one
                        EXPECT_GE(bottom_edge, screen.height - bottom - scale);  // to within a logical pixel
                        EXPECT_EQ(got.size.height, kMin.height);
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace mivo::app::windows
