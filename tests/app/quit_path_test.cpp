// The quit path, its guards and the handover on the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SimApp;

// Drives quits, restarts and update installs through a SimApp, mostly by the commands a page
// sends, and reads the outcome from the exit code, the events sent to the main window, the capture
// gate (`capture->closed`) and the quit flags. Program time moves only when a test advances the
// virtual clock, but the threads waiting on that clock are real. So a test first waits until such
// a thread sleeps on the clock, then advances it, then polls in real time until the thread has
// ended. The QuitGuards tests at the end use the guards directly, with a fake capture and no app.
const nlohmann::json kRefused = "quit-while-recording";

// A file that cannot be opened reads as an empty string, so a missing marker shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(QuitPath, RefusedDuringARecordingShowsMainAndKeepsRunning) {
    SimApp s;
    s.capture->recording = true;
    // Hidden first, so that the visibility check below proves the refusal itself brought the
    // window back.
    ASSERT_TRUE(s.window("main").hide().has_value());
    auto a = s.call("main", "request_quit");
    EXPECT_EQ(a.kind, shell::Answer::Kind::json);
    EXPECT_TRUE(a.value.is_null());  // the refusal reaches the page only as an event
    EXPECT_TRUE(s.visible("main"));
    EXPECT_THAT(s.events("main", "mivo://tray"), ElementsAre(kRefused));
    EXPECT_FALSE(s.app->exit_code().has_value());
    EXPECT_FALSE(s.capture->closed);  // the recording is untouched, the gate still open
    EXPECT_FALSE(s.quit().guards.granted());
}

TEST(QuitPath, HandoverBlocksForThirtyWholeSeconds) {
    SimApp s;
    EXPECT_TRUE(s.call("main", "set_handover", {{"open", true}}).value.is_null());
    // The limit is exclusive: at 29 999 ms the handover still refuses the quit, and 1 ms later, at
    // exactly 30 000 ms, it no longer does.
    s.clock.advance(29s + 999ms);
    s.call("main", "request_quit");
    EXPECT_FALSE(s.app->exit_code().has_value());
    EXPECT_THAT(s.events("main", "mivo://tray"), ElementsAre(kRefused));
    s.clock.advance(1ms);
    s.call("main", "request_quit");
    EXPECT_EQ(s.app->exit_code(), std::optional<int>(0));
    EXPECT_TRUE(s.capture->closed);  // a granted quit closes the gate for good
}

TEST(QuitPath, ClosedHandoverDoesNotBlock) {
    SimApp s;
    s.call("main", "set_handover", {{"open", true}});
    // The clock has not moved since the handover opened, so it is this call that lifts the block
    // and not the thirty seconds running out.
    s.call("main", "set_handover", {{"open", false}});
    s.call("main", "request_quit");
    EXPECT_EQ(s.app->exit_code(), std::optional<int>(0));
}

TEST(QuitPath, ArmedUpdateTurnsAQuitIntoAnInstallAndExitsFiveSecondsLater) {
    SimApp s;
    s.call("main", "set_update_armed", {{"armed", true}});
    s.call("main", "request_quit");
    EXPECT_THAT(s.events("main", "mivo://install-update"), ElementsAre(nlohmann::json("quit")));
    EXPECT_FALSE(s.app->exit_code().has_value());
    // Granting the install uses up the armed flag.
    EXPECT_FALSE(s.quit().flags.update_armed);
    // The quit thread must already be waiting before the clock moves. If it began its wait after
    // the advance, its five seconds could count from the later time and the exit would miss the
    // 5000 ms mark.
    ASSERT_TRUE(s.clock.await_waiters(1));
    s.clock.advance(4999ms);
    EXPECT_FALSE(s.app->exit_code().has_value());
    s.clock.advance(1ms);
    // The advance only wakes the thread, which then finishes in real time; this gives it up to 500
    // sleeps of 2 ms, about a second.
    for (int i = 0; i < 500 && s.quit().quit_threads_running() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(s.app->exit_code(), std::optional<int>(0));
}

TEST(QuitPath, InstallReportedRunningKeepsTheProgramAlive) {
    SimApp s;
    s.call("main", "set_update_armed", {{"armed", true}});
    s.call("main", "request_quit");
    // The report arrives before the five seconds are over, so the thread finds the install running
    // when it wakes.
    s.call("main", "update_install_running", {{"running", true}});
    ASSERT_TRUE(s.clock.await_waiters(1));
    s.clock.advance(6s);
    for (int i = 0; i < 500 && s.quit().quit_threads_running() > 0; ++i) std::this_thread::sleep_for(2ms);
    // The thread has ended, so the missing exit code below is its decision and not a wait that is
    // still going on.
    EXPECT_EQ(s.quit().quit_threads_running(), 0);
    EXPECT_FALSE(s.app->exit_code().has_value());
}

TEST(QuitPath, ArmedQuitRefusedKeepsTheUpdateArmed) {
    SimApp s;
    s.call("main", "set_update_armed", {{"armed", true}});
    s.capture->closed = true;  // the gate is closed already: the install grant refuses
    s.call("main", "request_quit");
    // A refusal must come before the flag is cleared, or the update would be lost without an
    // install having started.
    EXPECT_TRUE(s.quit().flags.update_armed);
    EXPECT_THAT(s.events("main", "mivo://tray"), ElementsAre(kRefused));
    EXPECT_THAT(s.events("main", "mivo://install-update"), IsEmpty());
}

TEST(QuitPath, PressInstallsOnceUntilAFailedInstallReopensTheGate) {
    SimApp s;
    auto a = s.call("main", "request_update_install");
    EXPECT_EQ(a.value, true);  // also with no update armed
    EXPECT_THAT(s.events("main", "mivo://install-update"), ElementsAre(nlohmann::json("press")));
    EXPECT_TRUE(s.capture->closed);
    // The gate closed by the first press refuses the second, and unlike an idle refusal this one
    // is sent to the page.
    EXPECT_EQ(s.call("main", "request_update_install").value, false);
    EXPECT_THAT(s.events("main", "mivo://tray"), ElementsAre(kRefused));
    // The install failed: the gate opens and the marker goes.
    { std::ofstream(s.marker) << "0.2.254"; }
    // Reporting false is what marks the install as over without success; it undoes the closed
    // gate, so the press below is granted again.
    s.call("main", "update_install_running", {{"running", false}});
    EXPECT_FALSE(s.capture->closed);
    EXPECT_FALSE(std::filesystem::exists(s.marker));
    EXPECT_EQ(s.call("main", "request_update_install").value, true);
}

TEST(QuitPath, AfterAGrantedQuitTheGateStaysClosed) {
    SimApp s;
    ASSERT_TRUE(s.quit().handle_quit_request(*s.app, QuitReason::restart()));
    EXPECT_TRUE(s.app->restart_requested());
    // The same report reopens the gate after a failed install. Here the restart was already
    // granted, and no new recording may start while the program goes down.
    s.quit().update_install_running(false);
    EXPECT_TRUE(s.capture->closed);
}

TEST(QuitPath, IdleInstallTimingAndMarker) {
    SimApp s;
    auto& q = s.quit();
    auto idle = [&] { return s.call("main", "request_idle_install", {{"version", "0.2.254\n"}}); };
    // Main window shown: false, nothing touched.
    s.call("main", "set_update_armed", {{"armed", true}});
    EXPECT_EQ(idle().value, false);
    EXPECT_TRUE(q.flags.update_armed);
    EXPECT_FALSE(q.flags.idle_install_pending);
    // With the window shown every idle request is refused, so it has to be hidden before the
    // dictation conditions can be told apart.
    ASSERT_TRUE(s.window("main").hide().has_value());
    // A press in flight, then a current dictation.
    s.dictation->presses = 1;
    EXPECT_EQ(idle().value, false);
    EXPECT_FALSE(q.flags.idle_install_pending);
    s.dictation->presses = 0;
    s.dictation->current = true;
    EXPECT_EQ(idle().value, false);
    s.dictation->current = false;
    // 29 999 ms after the last dictation: too soon; 30 000 ms: the install starts.
    s.dictation->last_ms = s.clock.wall_ms() - 29'999;
    EXPECT_EQ(idle().value, false);
    // A refused try must leave the gate open, or the next one, with the dictation 30 000 ms back,
    // would find it closed.
    EXPECT_FALSE(s.capture->closed);
    s.dictation->last_ms = s.clock.wall_ms() - 30'000;
    EXPECT_EQ(idle().value, true);
    // The version goes into the marker byte for byte, its trailing newline included.
    EXPECT_EQ(read_file(s.marker), "0.2.254\n");
    EXPECT_THAT(s.events("main", "mivo://install-update"), ElementsAre(nlohmann::json("idle")));
    EXPECT_TRUE(q.flags.idle_install_pending);  // presses are dropped from now on
    EXPECT_FALSE(q.flags.update_armed);
    EXPECT_THAT(s.events("main", "mivo://tray"), IsEmpty());  // idle refusals are silent
    EXPECT_EQ(q.quit_threads_running(), 1);  // the watch over an install that is never reported
}

TEST(QuitPath, AnIdleInstallThatIsNeverReportedIsReleased) {
    // Both rounds follow the same timeline and differ only in the report, so `reported` is also
    // the expected value of the gate, the pending flag and the marker at the end.
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "reported running" : "never reported");
        SimApp s;
        auto& q = s.quit();
        s.call("main", "set_update_armed", {{"armed", true}});
        ASSERT_TRUE(s.window("main").hide().has_value());
        // 60 s is well past the 30 s that must lie between the last dictation and an idle install.
        s.dictation->last_ms = s.clock.wall_ms() - 60'000;
        ASSERT_EQ(s.call("main", "request_idle_install", {{"version", "0.2.254"}}).value, true);
        if (reported) s.call("main", "update_install_running", {{"running", true}});
        ASSERT_TRUE(s.clock.await_waiters(1));
        s.clock.advance(kIdleInstallReportLimit - std::chrono::seconds(1));
        // The watch may wake at the advance and wait anew; the last second is added only once it
        // is waiting again.
        ASSERT_TRUE(s.clock.await_waiters(1));
        EXPECT_TRUE(s.capture->closed);
        EXPECT_TRUE(q.flags.idle_install_pending);
        s.clock.advance(std::chrono::seconds(1));
        for (int i = 0; i < 1000 && q.quit_threads_running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(q.quit_threads_running(), 0);
        EXPECT_EQ(s.capture->closed.load(), reported);  // released only when nothing was reported
        EXPECT_EQ(q.flags.idle_install_pending.load(), reported);
        EXPECT_EQ(std::filesystem::exists(s.marker), reported);
    }
}

TEST(QuitPath, IdleRefusalsAreSilent) {
    SimApp s;
    ASSERT_TRUE(s.window("main").hide().has_value());
    s.call("main", "set_update_armed", {{"armed", true}});
    s.capture->recording = true;
    EXPECT_EQ(s.call("main", "request_idle_install", {{"version", "1"}}).value, false);
    s.capture->recording = false;
    s.call("main", "set_handover", {{"open", true}});
    EXPECT_EQ(s.call("main", "request_idle_install", {{"version", "1"}}).value, false);
    EXPECT_THAT(s.events("main", "mivo://tray"), IsEmpty());
    // A refused quit shows the main window, but a refused idle install must not bring it up in
    // front of a person who is away.
    EXPECT_FALSE(s.visible("main"));
    EXPECT_TRUE(s.quit().flags.update_armed);
}

TEST(QuitPath, RestartChecksTheProgramFile) {
    SimApp s;
    std::filesystem::remove(s.program);
    auto a = s.call("main", "request_restart");
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(a.failure, s.program.string() + " is no longer there");
    EXPECT_FALSE(s.app->restart_requested());
    { std::ofstream(s.program) << "x"; }
    // The same app gets its restart once the file is back, so the failed try left nothing behind.
    // One byte is enough here: the file only has to exist.
    EXPECT_TRUE(s.call("main", "request_restart").value.is_null());
    EXPECT_TRUE(s.app->restart_requested());
}

TEST(QuitPath, ArgumentFailuresChangeNothing) {
    SimApp s;
    auto a = s.call("main", "set_update_armed", {{"armed", "yes"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    // Only the text up to the colon is fixed; what follows it is left open.
    EXPECT_TRUE(a.failure.starts_with("invalid args `armed` for command `set_update_armed`: ")) << a.failure;
    // A missing argument fails with the same wording as one of the wrong type.
    a = s.call("main", "request_idle_install", nlohmann::json::object());
    EXPECT_TRUE(a.failure.starts_with("invalid args `version` for command `request_idle_install`: ")) << a.failure;
    EXPECT_FALSE(s.quit().flags.update_armed);
}

// Quit guards alone.
TEST(QuitGuards, Grants) {
    // One guard object goes through all the steps, so each step starts from the gate, clock and
    // handover the one before it left.
    VirtualClock clock;
    QuitFlags flags;
    Handover handover(clock);
    auto capture = std::make_shared<testing::FakeCapture>();
    QuitGuards g(flags, handover, capture);
    // A recording is open: no grant, gate open, not granted.
    capture->recording = true;
    EXPECT_FALSE(g.quit_guard());
    EXPECT_FALSE(capture->closed);
    EXPECT_FALSE(g.granted());
    capture->recording = false;
    // A handover 10 s ago: refused, and the gate is open again afterwards.
    handover.set(true);
    clock.advance(10s);
    EXPECT_FALSE(g.quit_guard());
    EXPECT_FALSE(capture->closed);
    // 10 s + 20 s makes the handover exactly 30 s old, so it no longer blocks the grants below.
    clock.advance(20s);
    // Pending twice: true, then false (the gate was closed already).
    EXPECT_TRUE(g.quit_guard_pending());
    EXPECT_FALSE(g.quit_guard_pending());
    // A pending grant closes the gate but does not count as a granted quit, which is why the gate
    // can still be reopened after it.
    EXPECT_FALSE(g.granted());
    // After a pending grant a quit is granted at once, even during a fresh handover.
    handover.set(true);
    // The gate is already closed by the pending install, so this grant skips the handover check
    // that refused the quit earlier.
    EXPECT_TRUE(g.quit_guard());
    EXPECT_TRUE(g.granted());
    // Once a quit is granted, clearing the pending install no longer opens the gate.
    g.clear_idle_install_pending();
    EXPECT_TRUE(capture->closed);
}

TEST(QuitGuards, ClearIdleInstallPendingOpensTheGateUnlessGranted) {
    VirtualClock clock;
    QuitFlags flags;
    Handover handover(clock);
    auto capture = std::make_shared<testing::FakeCapture>();
    QuitGuards g(flags, handover, capture);
    flags.idle_install_pending = true;
    EXPECT_TRUE(g.quit_guard_pending());
    // Only a pending grant came before, so this both opens the gate and clears the flag.
    g.clear_idle_install_pending();
    EXPECT_FALSE(capture->closed);
    EXPECT_FALSE(flags.idle_install_pending);
}

}  // namespace
}  // namespace mivo::app
