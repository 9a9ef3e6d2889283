// The come-back-to-tray marker: fresh, stale, future, other version, unreadable; always deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "app/tray_after_update_marker.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;

// Checks the file that tells a newly started program to return to the tray: it counts only when
// its text names the running version and its age is within the limit. Every test works in a
// temporary folder that the fixture removes, and ages are measured on a virtual clock, so the
// limit can be tested to the millisecond.
class Marker : public ::testing::Test {
protected:
    std::filesystem::path dir = testing::fresh_temp_dir("mivo-marker");
    // Built from `dir`, so it must stay declared after it.
    std::filesystem::path path = dir / "come-back-to-tray";
    ~Marker() override { std::filesystem::remove_all(dir); }

    // Writes the marker and dates it `age` before the clock's wall time.
    void write(std::string_view text, std::chrono::milliseconds age, const Clock& clock) {
        { std::ofstream(path, std::ios::binary) << text; }
        auto when = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(clock.wall_ms()) - age);
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
    }
};

TEST_F(Marker, Table) {
    VirtualClock clock(1'800'000'000'000);
    struct Case {
        std::string text;
        // The limit of 1200 s is itself excluded: 1199.999 s still counts. A negative age dates
        // the file ahead of the clock.
        std::chrono::milliseconds age;
        bool back;
    } cases[] = {
        {"0.2.253\n", 5min, true},
        {"  0.2.253\t", 1199s + 999ms, true},
        {"0.2.253", 1200s, false},
        {"0.2.253", 21min, false},
        {"0.2.252", 1min, false},
        {"0.2.253", -1min, false},          // written in the future
        {"0.2.253\xff", 1min, false},       // not UTF-8
        {"", 1min, false},
    };
    for (auto& c : cases) {
        // Written anew for each row, because the read before it deleted the file.
        write(c.text, c.age, clock);
        EXPECT_EQ(came_back_after_update(path, clock, "0.2.253"), c.back) << c.text << " " << c.age.count();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(came_back_after_update(path, clock, "0.2.253"));  // no marker
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Marker, WriteCreatesTheFolder) {
    auto nested = dir / "a" / "b" / "come-back-to-tray";
    // Neither "a" nor "b" exists yet, so the write has to create both.
    write_come_back_marker(nested, "1.2.3");
    std::ifstream in(nested);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1.2.3");
}

}  // namespace
}  // namespace mivo::app
