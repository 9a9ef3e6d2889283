// The desktop's accessibility switch kept on for a run and given back at its end.
#include <gtest/gtest.h>

#include <fstream>

#include "dictation/delivery/accessibility_keep.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

namespace fs = std::filesystem;

// The switch as the session bus answers it: its state, whether it can be read and set, and the
// values set on it in order.
struct FakeSwitch final : desktop::AccessibilitySwitch {
    desktop::AccessibilityState now;
    bool readable = true;
    bool settable = true;
    std::vector<bool> sets;
    Result<desktop::AccessibilityState> state() override {
        if (!readable) return fail("no session bus: refused");
        return now;
    }
    Status set_on(bool on) override {
        if (!settable) return fail("the accessibility switch could not be set: refused");
        sets.push_back(on);
        now.on = on;
        return {};
    }
};

bool marked(const fs::path& data) { return fs::exists(data / kAccessibilityMark); }

// A first run: the data folder is not there yet when the switch is asked.
TEST(AccessibilityKeep, AnOffSwitchIsTurnedOnForTheRunAndOffAtItsEnd) {
    test_support::TempDir tmp;
    const fs::path data = tmp.path() / "data" / "app.mivo.desktop";
    FakeSwitch sw;
    ASSERT_TRUE(turn_accessibility_on(sw, data));
    EXPECT_TRUE(sw.now.on);
    EXPECT_TRUE(marked(data));
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(turn_accessibility_back(sw, data));
    EXPECT_FALSE(sw.now.on);
    EXPECT_FALSE(marked(data));
    EXPECT_EQ(sw.sets, (std::vector<bool>{true, false}));
}

// The person's own switch, or one a screen reader needs, is never turned off.
TEST(AccessibilityKeep, TheSwitchIsLeftAsThePersonOrAScreenReaderHasIt) {
    struct Case {
        const char* what;
        bool on_at_start;
        bool screen_reader_at_end;
        std::vector<bool> sets;
        bool on_after;
    };
    for (const auto& c : {Case{"already on", true, false, {}, true},
                          Case{"a screen reader started meanwhile", false, true, {true}, true}}) {
        test_support::TempDir data;
        FakeSwitch sw;
        sw.now.on = c.on_at_start;
        ASSERT_TRUE(turn_accessibility_on(sw, data.path())) << c.what;
        sw.now.screen_reader = c.screen_reader_at_end;
        ASSERT_TRUE(turn_accessibility_back(sw, data.path())) << c.what;
        EXPECT_EQ(sw.sets, c.sets) << c.what;
        EXPECT_EQ(sw.now.on, c.on_after) << c.what;
        EXPECT_FALSE(marked(data.path())) << c.what;
    }
}

// A run that ended without its last step left the switch on and the mark: the next run keeps it on
// and turns it off at its end.
TEST(AccessibilityKeep, AnEarlierRunsMarkIsHonouredAtTheNextEnd) {
    test_support::TempDir data;
    std::ofstream(data.path() / kAccessibilityMark).put('\n');
    FakeSwitch sw;
    sw.now.on = true;
    ASSERT_TRUE(turn_accessibility_on(sw, data.path()));
    EXPECT_TRUE(sw.sets.empty());
    ASSERT_TRUE(turn_accessibility_back(sw, data.path()));
    EXPECT_EQ(sw.sets, (std::vector<bool>{false}));
    EXPECT_FALSE(marked(data.path()));
}

TEST(AccessibilityKeep, ASwitchThatCannotBeReadOrSetLeavesNoMarkBehindAndChangesNothing) {
    test_support::TempDir data;
    FakeSwitch unreadable;
    unreadable.readable = false;
    auto st = turn_accessibility_on(unreadable, data.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "no session bus: refused");
    EXPECT_FALSE(marked(data.path()));

    FakeSwitch fixed;
    fixed.settable = false;
    st = turn_accessibility_on(fixed, data.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the accessibility switch could not be set: refused");
    EXPECT_FALSE(marked(data.path()));
    EXPECT_TRUE(turn_accessibility_back(fixed, data.path()));  // no mark: nothing to give back

    // The end cannot ask the switch (the session bus has gone at a log-out) or set it: the failure
    // says that the switch stays on until the next run's end, and that end does set it back.
    for (bool readable : {false, true}) {
        FakeSwitch on;
        ASSERT_TRUE(turn_accessibility_on(on, data.path()));
        on.readable = readable;
        on.settable = false;
        st = turn_accessibility_back(on, data.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), std::string(readable ? "the accessibility switch could not be set: refused" : "no session bus: refused") +
                                  "; the switch stays on until the end of Mivo's next run");
        EXPECT_TRUE(marked(data.path()));
        FakeSwitch next;  // the next run: the switch still on, as the desktop's settings keep it
        next.now.on = true;
        ASSERT_TRUE(turn_accessibility_on(next, data.path()));
        ASSERT_TRUE(turn_accessibility_back(next, data.path()));
        EXPECT_FALSE(next.now.on);
        EXPECT_FALSE(marked(data.path()));
    }
}

}  // namespace
}  // namespace mivo::dictation
