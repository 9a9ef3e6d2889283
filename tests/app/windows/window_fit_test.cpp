/*
 * Checks how a saved window place is fitted into the work areas of the monitors present now. A
 * table pins exact results for chosen screens, and a sweep over scales, screens, panels and frames
 * checks the rules that hold for all of them. Sizes and places are in logical pixels, while frames
 * and panels are in physical ones, so a frame's logical share shrinks as the scale grows. In both
 * tests the monitors first become work areas, and fit_to_work_area then gets the bounds, the
 * minimum, the frame and a fallback index.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include "app/windows/window_fit.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::windows {
namespace {

using testing::monitor;

// The order is kept, because the fallback given to the fit is an index into this list.
std::vector<WorkArea> areas_of(std::initializer_list<shell::Monitor> monitors) {
    std::vector<WorkArea> out;
    for (const auto& m : monitors) out.push_back(logical_work_area(m));
    return out;
}

// The main window's minimum, and a frame as openbox draws it (a 20-pixel title bar, 1-pixel edges).
constexpr shell::LogicalSize kMin{720, 520};
// Left, right, top, bottom, in physical pixels: at scale 1 it adds 2 to the width and 21 to the
// height.
constexpr shell::FrameExtents kFrame{1, 1, 20, 1};

// A monitor at 0,0 whose panels (physical pixels) keep their edges out of the work area.
shell::Monitor panelled(std::uint32_t w, std::uint32_t h, double scale, std::uint32_t top, std::uint32_t bottom = 0,
                        std::uint32_t left = 0) {
    shell::Monitor m = monitor(0, 0, w, h, scale);
    m.work_position = {std::int32_t(left), std::int32_t(top)};
    // The subtraction is unsigned, so the panels together must be smaller than the screen or the
    // size would wrap round.
    m.work_size = {w - left, h - top - bottom};
    return m;
}

// The size is fitted before the place, since the place depends on the room left over. At 200 % on
// 1920 x 1080 the area is 960 x 540 logical and the frame takes 1 by 10.5, leaving 959 x 529.5,
// rounded down to 959 x 529. With the frame that fills the width, so the saved 300, 150 can only
// become 0, 0.
TEST(WindowFit, ASavedPlaceComesBackInsideAWorkAreaThatExistsNow) {
    struct Row {
        const char* name;
        std::vector<WorkArea> areas;
        shell::FrameExtents frame;
        // Without a saved place the result has none either, and the window manager chooses; the
        // size is fitted all the same.
        std::optional<shell::LogicalPosition> at;
        shell::LogicalSize size;
        // Index of the area used when the saved place lies on none of them. Several rows give 0
        // and still expect the second monitor, which shows that the saved place comes before the
        // fallback. With no areas at all the index points at nothing, and the bounds come back
        // unchanged.
        std::size_t fallback;
        // The top left corner of the frame, not of the content. A 1100 x 720 window is 1102 x 741
        // with its frame, so on 1280 x 800 the furthest corner that keeps it whole is 178, 59.
        std::optional<shell::LogicalPosition> want_at;
        shell::LogicalSize want_size;
    } rows[] = {
        {"fits as it is", areas_of({monitor(0, 0, 1920, 1080, 1.0)}), kFrame, {{300, 150}}, {1100, 720}, 0,
         {{300, 150}}, {1100, 720}},
        {"saved on 1920 x 1080, opened on 1280 x 800: moved in whole", areas_of({monitor(0, 0, 1280, 800, 1.0)}),
         kFrame, {{300, 150}}, {1100, 720}, 0, {{1280 - 1102, 800 - 741}}, {1100, 720}},
        {"200 % on 1920 x 1080: the size first, then the place", areas_of({monitor(0, 0, 1920, 1080, 2.0)}), kFrame,
         {{300, 150}}, {1100, 720}, 0, {{0, 0}}, {959, 529}},
        // 533 logical pixels high, 14 of them the frame: the minimum yields by one.
        {"150 % on 1280 x 800: the minimum yields to the work area, the title bar in view",
         areas_of({monitor(0, 0, 1280, 800, 1.5)}), kFrame, {{40, 30}}, {800, 560}, 0, {{40, 0}}, {800, 519}},
        {"smaller than the minimum: the whole work area", areas_of({monitor(0, 0, 640, 480, 1.0)}), kFrame,
         {{200, 200}}, {1100, 720}, 0, {{0, 0}}, {638, 459}},
        {"200 % on 1280 x 800 (640 x 400 logical), nothing saved: the whole work area, placed by the window manager",
         areas_of({monitor(0, 0, 1280, 800, 2.0)}), kFrame, std::nullopt, {800, 600}, 0, std::nullopt, {639, 389}},
        {"below a top bar", areas_of({monitor(0, 30, 1280, 800, 1.0, 770)}), kFrame, {{10, 0}}, {900, 600}, 0,
         {{10, 30}}, {900, 600}},
        {"on a monitor that is gone: onto the fallback one",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1280, 1024, 1.0)}), kFrame, {{3500, 200}},
         {1100, 720}, 1, {{3200 - 1102, 200}}, {1100, 720}},
        {"saved on the smaller monitor right of the primary one: it comes back there, where it was",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1280, 800, 1.0)}), kFrame, {{2000, 40}},
         {1100, 720}, 0, {{2000, 40}}, {1100, 720}},
        {"the same reaching past that monitor's bottom: inside it, not on the primary one",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1280, 800, 1.0)}), kFrame, {{2000, 300}},
         {1100, 720}, 0, {{2000, 800 - 741}}, {1100, 720}},
        {"mostly on the left monitor: it stays there",
         areas_of({monitor(0, 0, 1920, 1080, 1.0), monitor(-1280, 0, 1280, 1024, 1.0)}), kFrame, {{-1000, 100}},
         {900, 600}, 0, {{-1000, 100}}, {900, 600}},
        {"no place saved: only the size is fitted", areas_of({monitor(0, 0, 1920, 1080, 2.0)}), kFrame, std::nullopt,
         {1100, 720}, 0, std::nullopt, {959, 529}},
        {"no frame (no window manager)", areas_of({monitor(0, 0, 1280, 800, 1.0)}), shell::FrameExtents{},
         {{300, 150}}, {1280, 900}, 0, {{0, 0}}, {1280, 800}},
        {"no monitor known: left as it is", {}, kFrame, {{5000, 5000}}, {1100, 720}, 0, {{5000, 5000}},
         {1100, 720}},
        // The work area below a 27-pixel panel is 1053 pixels, 526.5 logical from 13.5: whole logical
        // pixels 14 to 540, 13 of them the frame (26 physical). The minimum of 520 yields to 513, and
        // the title bar lies below the panel.
        {"200 % on 1920 x 1080 below a 27-pixel panel: the minimum yields, the title bar below the panel",
         areas_of({panelled(1920, 1080, 2.0, 27)}), shell::FrameExtents{1, 1, 24, 2}, {{300, 150}}, {1100, 720}, 0,
         {{0, 14}}, {959, 513}},
        {"the same with no place saved: it fits, and the window manager places it",
         areas_of({panelled(1920, 1080, 2.0, 27)}), shell::FrameExtents{1, 1, 24, 2}, std::nullopt, {1100, 720}, 0,
         std::nullopt, {959, 513}},
        {"a panel at the bottom: the window above it",
         areas_of({panelled(1920, 1080, 2.0, 0, 27)}), shell::FrameExtents{1, 1, 24, 2}, {{300, 150}}, {1100, 720},
         0, {{0, 0}}, {959, 513}},
        {"a top panel on a low screen: the title bar just below the panel",
         areas_of({panelled(1280, 800, 1.5, 40)}), kFrame, {{40, 300}}, {800, 560}, 0, {{40, 27}}, {800, 492}},
        {"a side panel and a window wider than the rest: beside the panel, as wide as the rest",
         areas_of({panelled(800, 600, 1.0, 0, 0, 100)}), kFrame, {{300, 0}}, {900, 600}, 0, {{100, 0}},
         {698, 579}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = fit_to_work_area(WindowBounds{r.at, r.size}, kMin, r.frame, r.areas, r.fallback);
        EXPECT_EQ(got.position.has_value(), r.want_at.has_value());
        // EXPECT_EQ does not end the test, so an empty position must be kept from being read here.
        if (got.position && r.want_at) {
            EXPECT_DOUBLE_EQ(got.position->x, r.want_at->x);
            EXPECT_DOUBLE_EQ(got.position->y, r.want_at->y);
        }
        EXPECT_DOUBLE_EQ(got.size.width, r.want_size.width);
        EXPECT_DOUBLE_EQ(got.size.height, r.want_size.height);
    }
}

// On every screen from 1024 x 600 up, at every scale and with panels on any edge, the whole frame
// lies inside the work area in physical pixels, title bar included, the window no smaller than its
// minimum where the work area holds the minimum, and the minimum reported as the window manager must
// be told it.
TEST(WindowFit, AFittedWindowLiesInsideItsWorkAreaAtEveryScale) {
    // Counts the widths and heights whose minimum had to give way.
    int yielded = 0;
    // Five scales, six screens, four sets of panels, three frames, each placed and unplaced: 720
    // cases.
    for (double scale : {1.0, 1.25, 1.5, 1.75, 2.0}) {
        for (auto screen : {shell::PhysicalSize{1024, 600}, shell::PhysicalSize{1280, 720}, shell::PhysicalSize{1280, 800},
                            shell::PhysicalSize{1366, 768}, shell::PhysicalSize{1920, 1080}, shell::PhysicalSize{2560, 1440}}) {
            // Top, bottom and left panel, in physical pixels.
            for (auto panels : {std::array<std::uint32_t, 3>{0, 0, 0}, std::array<std::uint32_t, 3>{27, 0, 0},
                                std::array<std::uint32_t, 3>{0, 48, 0}, std::array<std::uint32_t, 3>{27, 27, 64}}) {
                auto areas = areas_of({panelled(screen.width, screen.height, scale, panels[0], panels[1], panels[2])});
                // Here top, bottom and left are the edges of the work area, not the panels'
                // thickness: with a 27-pixel bottom panel on a 1080-pixel screen, bottom is 1053.
                const double top = panels[0], bottom = screen.height - panels[1], left = panels[2];
                for (auto frame : {kFrame, shell::FrameExtents{1, 1, 24, 2}, shell::FrameExtents{}}) {
                    for (bool placed : {true, false}) {
                        SCOPED_TRACE(std::to_string(scale) + " on " + std::to_string(screen.width) + " x " +
                                     std::to_string(screen.height) + ", panels " + std::to_string(panels[0]) + "/" +
                                     std::to_string(panels[1]) + "/" + std::to_string(panels[2]) +
                                     (placed ? ", placed" : ", unplaced"));
                        // The bounds are large enough that most screens must shrink or move the
                        // window. On 2560 x 1440 at scale 1 without panels they fit as they are:
                        // with kFrame the window ends at 2202, 1421.
                        auto got = fit_to_work_area(
                            WindowBounds{placed ? std::optional(shell::LogicalPosition{700, 500}) : std::nullopt,
                                         {1500, 900}},
                            kMin, frame, areas, 0);
                        // Only the content is scaled; the frame is physical already and is added
                        // afterwards. A width of 959 at scale 2 gives 1918 + 2 = 1920, the whole
                        // screen.
                        const double outer_w = got.size.width * scale + frame.left + frame.right;
                        const double outer_h = got.size.height * scale + frame.top + frame.bottom;
                        // The small tolerance takes up floating-point rounding at the fractional
                        // scales; it is far below a pixel.
                        EXPECT_LE(outer_w, screen.width - left + 1e-6);
                        EXPECT_LE(outer_h, bottom - top + 1e-6);
                        // Sizes must be whole logical pixels, and rounded down, since rounding up
                        // could push the frame out of the work area.
                        EXPECT_EQ(got.size.width, std::floor(got.size.width));
                        EXPECT_EQ(got.size.height, std::floor(got.size.height));
                        EXPECT_EQ(got.position.has_value(), placed);
                        if (got.position) {
                            // The position is the frame's outer corner, so the outer size is added
                            // to it with no further allowance for the frame.
                            const double x = got.position->x * scale, y = got.position->y * scale;
                            EXPECT_GE(x, left - 1e-6);
                            EXPECT_GE(y, top - 1e-6);
                            EXPECT_LE(x + outer_w, screen.width + 1e-6);
                            EXPECT_LE(y + outer_h, bottom + 1e-6);
                        }
                        // The minimum stands where it fits, and yields to exactly the room where it does not.
                        for (auto [size, min, want] : {std::tuple{got.size.width, got.min.width, kMin.width},
                                                       std::tuple{got.size.height, got.min.height, kMin.height}}) {
                            EXPECT_LE(min, want);
                            EXPECT_GE(size, min);
                            // A lowered minimum must equal the fitted size. Left higher, it would
                            // let the window manager enforce a size that does not fit.
                            if (min < want) {
                                EXPECT_EQ(size, min);
                                ++yielded;
                            }
                        }
                    }
                }
            }
        }
    }
    // Without this the check of a yielding minimum could pass by never having run.
    EXPECT_GT(yielded, 0);
}

}  // namespace
}  // namespace mivo::app::windows
