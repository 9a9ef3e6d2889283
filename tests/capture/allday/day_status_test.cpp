/*
 * Pins the JSON text that day_status makes from a DayState. The tests fill the state by hand and
 * compare the text, so a renamed, added or reordered key fails here. They also fix what is left
 * out or shown as null, and how seconds become whole milliseconds.
 */
#include "capture/allday/day_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/writer.hpp"

using namespace mivo::allday;

namespace {

std::string text(const DayState& d) { return mivo::json::write_value(day_status(d)); }

// The numbers sit on the edges of the conversion: the start 1700000000.9999 is cut, not rounded,
// to 1700000000999 ms, the NaN wall time becomes null, and in the second span -5.0 gives 0 and
// infinity gives null.
Meeting placed_meeting() {
    Meeting m;
    m.id = "abc";
    m.started_at = 1700000000.9999;
    m.pieces = {4, 5};
    m.placed = true;
    m.duration_sec = 600.0;
    m.wall_sec = std::numeric_limits<double>::quiet_NaN();
    m.closed_by = "silence";
    m.closed_at = 1700001200.5;
    m.spans = std::vector<std::array<double, 2>>{{1700000000.9999, 300.0}, {-5.0, std::numeric_limits<double>::infinity()}};
    return m;
}

}  // namespace

TEST(DayStatus, DayNeverStarted) {
    DayState d;
    d.stopping = true;  // not running: not shown as stopping
    EXPECT_EQ(text(d), R"({"closed":[],"logSeq":0,"running":false,"stopping":false,"unjournaled":[],"unjournaledCount":0})");
}

TEST(DayStatus, FullObjectInKeyOrder) {
    DayState d;
    d.day_folder = "/data/recordings/allday";
    d.day.started_at = 2.0009;
    d.day.running = true;
    d.stopping = true;
    d.day.stopped_at = 5.5;
    d.day.ended_by = "person";
    d.day.faults = {"f"};
    d.unjournaled = {"u"};
    d.plan.kept_sec = std::numeric_limits<double>::quiet_NaN();
    d.plan.silent_sec = 300.0;
    d.plan.kept_pieces = 2;
    d.plan.meetings_closed = 1;
    d.plan.open = Meeting{.id = "o", .started_at = 10.0, .pieces = {7}};
    d.plan.closed = {placed_meeting()};
    Meeting unplaced = placed_meeting();
    // A meeting that is not placed must stay out of "closed". meetingsClosed still reads 1,
    // because it comes from the plan's counter and not from the two meetings in the list.
    unplaced.placed = false;
    unplaced.id = "later";
    d.plan.closed.push_back(unplaced);
    EXPECT_EQ(text(d),
              R"({"closed":[{"closedAt":1700001200500,"closedBy":"silence","fileDurationSec":600.0,"id":"abc",)"
              R"("path":"/data/recordings/allday/meetings/abc.ogg","pieces":2,"rate":48000.0,)"
              R"("spans":[[1700000000999,300.0],[0,null]],"startedAt":1700000000999,"wallClockSec":null}],)"
              R"("endedBy":"person","faults":["f"],"keptPieces":2,"keptSec":null,"logSeq":0,"meetingsClosed":1,)"
              R"("open":{"id":"o","pieces":1,"startedAt":10000},"running":true,"silentPieces":0,"silentSec":300.0,)"
              R"("startedAt":2000,"stoppedAt":5500,"stopping":true,"unjournaled":["u"],"unjournaledCount":1})");
}

TEST(DayStatus, MeetingWithoutClosingFieldsAndUnknownFolder) {
    DayState d;
    Meeting m;
    m.id = "x";
    m.placed = true;
    d.plan.closed = {m};
    // Without a day folder there is no path to give, so even a placed meeting is left out. Once
    // the folder is set it appears, with null for the closing fields it lacks.
    EXPECT_EQ(mivo::json::write_value(day_status(d)["closed"]), "[]");
    d.day_folder = "/f";
    EXPECT_EQ(mivo::json::write_value(day_status(d)["closed"]),
              R"([{"closedAt":null,"closedBy":null,"fileDurationSec":0.0,"id":"x","path":"/f/meetings/x.ogg","pieces":0,)"
              R"("rate":48000.0,"spans":null,"startedAt":0,"wallClockSec":0.0}])");
}

TEST(DayStatus, Milliseconds) {
    EXPECT_EQ(secs_to_ms(2.0009), 2000u);
    EXPECT_EQ(secs_to_ms(-1.0), 0u);
    EXPECT_EQ(secs_to_ms(std::nan("")), 0u);
    // Too large for 64 bits: the result stays at the largest value instead of wrapping.
    EXPECT_EQ(secs_to_ms(1e300), 18446744073709551615u);
}
