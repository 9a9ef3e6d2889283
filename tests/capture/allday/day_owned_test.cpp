// Which files of the day folder all-day capture still owns: everything but an acknowledged meeting's
// files, however the path is spelled.
#include "capture/allday/day_owned.hpp"

#include <gtest/gtest.h>

#include "day_fixture.hpp"

using namespace mivo::allday;
using namespace mivo::allday::testing;

namespace {

class Owned : public DayFolder {};

TEST_F(Owned, EverythingButAnAcknowledgedMeetingsFiles) {
    Meeting waiting;
    waiting.id = "m-waiting";
    waiting.placed = true;
    days_.plan.closed.push_back(waiting);
    write_text(folder() / "meetings" / "segments" / "m-gone" / "1.ogg", "s");
    const fs::path day = folder();
    struct Case {
        fs::path path;
        bool owned;
    };
    const Case cases[] = {
        {day / "pieces" / "1.ogg", true},
        {day / "pieces" / "17.ogg", true},  // not on the disk, still the day's name
        {day / "pieces" / "notes.txt", true},
        {day / "day.json", true},
        {day / "meetings" / "m-waiting.ogg", true},
        {day / "meetings" / "segments" / "m-waiting" / "1.ogg", true},
        {day / "meetings" / "m-gone.ogg", false},  // acknowledged: the pages may delete it
        {day / "meetings" / "segments" / "m-gone" / "1.ogg", false},
        {day / "meetings" / "segments" / "m-gone" / ".." / ".." / ".." / "pieces" / "1.ogg", true},
        {day / "meetings" / ".." / "pieces" / "2.ogg", true},
        {day / "meetings" / "m-gone.opus", true},
        {day.parent_path() / "m1.ogg", false},  // a meeting recording beside the day folder
        {day.parent_path() / "alldayx" / "pieces" / "1.ogg", false},
        {day, true},
    };
    for (const auto& c : cases) EXPECT_EQ(day_owns(days_, c.path), c.owned) << c.path;
    // A link into the day folder is the day's file it leads to.
    fs::create_directories(day / "pieces");
    fs::create_directory_symlink(day / "pieces", root_ / "link");
    EXPECT_TRUE(day_owns(days_, root_ / "link" / "1.ogg"));
    // Without a day folder nothing is owned.
    DayState none;
    EXPECT_FALSE(day_owns(none, day / "pieces" / "1.ogg"));
}

}  // namespace
