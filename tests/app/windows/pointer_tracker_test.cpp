#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/windows/pointer_tracker.hpp"

namespace mivo::app::windows {
namespace {

// The pill as the tests place it: 44 x 8 at (938, 1018) logical, 96 dpi.
PointerSample at(std::int32_t x, std::int32_t y, shell::PhysicalPosition origin = {938, 1018},
                 shell::PhysicalSize size = {44, 8}, double dpi = 96) {
    return PointerSample{true, {x, y}, origin, size, dpi};
}
PointerSample gone() { return PointerSample{}; }

// What one sample is expected to send: nothing, null, or a position.
struct Want {
    enum { none, left, pos } kind;
    double x = 0, y = 0;
};
Want none() { return {Want::none}; }
Want left() { return {Want::left}; }
Want pos(double x, double y) { return {Want::pos, x, y}; }

struct Script {
    const char* name;
    std::vector<std::pair<PointerSample, Want>> steps;
};

TEST(PointerTracker, Sequences) {
    const PointerSample wide_origin_sample = at(860 - 3, 1000, {860, 1000}, {200, 40});
    const Script scripts[] = {
        {"the entry margin takes a pointer just beside the smallest pill", {{at(933, 1015), pos(-5, -3)}}},
        {"the margin never widens the bottom edge", {{at(948, 1028), none()}, {at(948, 1026), none()}}},
        {"the bottom row of the pill is inside", {{at(948, 1025), pos(10, 7)}}},
        {"once inside the margin is gone: one sample out is nothing, the second is null",
         {{at(933, 1015), pos(-5, -3)}, {at(936, 1020), none()}, {at(936, 1020), left()}}},
        {"a resting pointer gives one event", {{at(950, 1020), pos(12, 2)}, {at(950, 1020), none()}, {at(950, 1020), none()}}},
        {"every move while inside is reported",
         {{at(950, 1020), pos(12, 2)}, {at(951, 1020), pos(13, 2)}, {at(951, 1021), pos(13, 3)}}},
        {"a flicker of one sample outside does not count as leaving",
         {{at(950, 1020), pos(12, 2)}, {at(900, 900), none()}, {at(950, 1020), none()}, {at(900, 900), none()}}},
        {"after leaving the pointer enters again with a position, even at the old place",
         {{at(950, 1020), pos(12, 2)}, {at(900, 900), none()}, {at(900, 900), left()}, {at(950, 1020), pos(12, 2)}}},
        {"a pill that goes away while the pointer is over it sends null once",
         {{at(950, 1020), pos(12, 2)}, {gone(), left()}, {gone(), none()}}},
        {"an unreadable scale is the same as a pill that went away",
         {{at(950, 1020), pos(12, 2)}, {at(950, 1020, {938, 1018}, {44, 8}, 0), left()}}},
        {"a pill away while the pointer is outside sends nothing", {{gone(), none()}, {at(900, 900), none()}}},
        {"a pill wider than 44 has no entry margin", {{wide_origin_sample, none()}}},
        {"144 dpi", {{at(1300, 1530, {1290, 1500}, {300, 60}, 144), pos(20.0 / 3.0, 20)}}},
        {"a rectangle read while the pill grows (moved, not yet resized) does not count as leaving",
         {{at(950, 1020), pos(12, 2)},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {300, 330}), pos(150, 320)},
          {at(950, 1020, {800, 700}, {300, 330}), none()}}},
        {"a pill that keeps its new rectangle with the pointer outside has been left",
         {{at(950, 1020), pos(12, 2)},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), left()}}},
        {"the right edge is inside only with the entry margin",
         {{at(982, 1020), pos(44, 2)}, {at(982, 1020), none()}, {at(983, 1020), left()}, {at(985, 1020), pos(47, 2)}}},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        PointerTracker t;
        int i = 0;
        for (const auto& [sample, want] : s.steps) {
            SCOPED_TRACE(i++);
            auto got = t.step(sample);
            switch (want.kind) {
                case Want::none:
                    EXPECT_FALSE(got.has_value());
                    break;
                case Want::left:
                    ASSERT_TRUE(got.has_value());
                    EXPECT_FALSE(got->at.has_value());
                    EXPECT_TRUE(got->payload().is_null());
                    break;
                case Want::pos:
                    ASSERT_TRUE(got.has_value());
                    ASSERT_TRUE(got->at.has_value());
                    EXPECT_NEAR(got->at->x, want.x, 1e-9);
                    EXPECT_NEAR(got->at->y, want.y, 1e-9);
                    EXPECT_NEAR(got->payload().at("x").get<double>(), want.x, 1e-9);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace mivo::app::windows
