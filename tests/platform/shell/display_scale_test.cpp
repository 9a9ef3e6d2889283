#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/shell/gtk/display_scale.hpp"

namespace mivo::shell {
namespace {

// What GDK 3 reports for the usual desktop settings (read from GDK under Xvfb), and the factor the
// program must take from it.
TEST(DisplayScale, FactorFromWhatGdkReports) {
    struct Row {
        std::string what;
        int window_scale;
        double resolution;
        double factor;
        double gdk_per_logical;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"100 %", 1, 96, 1.0, 1.0},
        {"125 % as Xft.dpi 120 (or GDK_DPI_SCALE=1.25)", 1, 120, 1.25, 1.25},
        {"150 % as Xft.dpi 144", 1, 144, 1.5, 1.5},
        {"150 % as GDK_SCALE=2 with GDK_DPI_SCALE=0.75", 2, 72, 1.5, 0.75},
        {"200 % as GDK_SCALE=2", 2, 96, 2.0, 1.0},
        {"resolution unknown", 1, -1, 1.0, 1.0},
        {"resolution unknown at window scale 2", 2, -1, 2.0, 1.0},
        {"resolution not a number", 1, nan, 1.0, 1.0},
        {"no window scale", 0, 144, 1.5, 1.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DisplayScale d{r.window_scale, r.resolution};
        EXPECT_DOUBLE_EQ(d.factor(), r.factor);
        EXPECT_DOUBLE_EQ(d.gdk_per_logical(), r.gdk_per_logical);
    }
}

// The pointer read on our own X connection must answer what GDK's read answers: whole GDK units
// (rounded, halves away from zero) times the window scale.
TEST(DisplayScale, PointerAsGdkReportsIt) {
    struct Row {
        int window_scale;
        std::int32_t server;
        std::int32_t shown;
    };
    const Row rows[] = {
        {1, 0, 0}, {1, 1919, 1919}, {1, -7, -7},     // scale 1: the server's pixel as it is
        {0, 33, 33},                                 // no window scale counts as 1
        {2, 100, 100}, {2, 101, 102}, {2, 103, 104},  // scale 2: half units round up
        {2, -3, -4}, {2, -1, -2},                    // and away from zero left of the origin
        {3, 4, 3}, {3, 5, 6}, {3, 32767, 32766},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("scale " + std::to_string(r.window_scale) + ", pixel " + std::to_string(r.server));
        EXPECT_EQ((DisplayScale{r.window_scale, 96}.pointer_through_gdk(r.server)), r.shown);
    }
}

}  // namespace
}  // namespace mivo::shell
