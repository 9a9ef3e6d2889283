// The login manager's news that the session ends, heard before any signal: the open recording writes
// out everything it captured at once, and the program goes on (it ends with the signal that follows).
#include "app/session_end.hpp"

#include <gtest/gtest.h>

#include "capture/audio/capture_halves.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "platform/machine_news/machine_news.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;

class SessionEndNews : public capture::plugin::testing::PluginFixture {};

TEST_F(SessionEndNews, ShutdownAnnouncedWritesTheRecordingOutAndTheProgramGoesOn) {
    (void)capture::audio::take_capture_busy();  // the process-wide gate an earlier quit in this program closed
    make_state();
    records::StartRequest r;
    r.meeting_id = "before the shutdown";
    auto started = start(r);
    ASSERT_TRUE(started) << started.error();
    run_for(3s);
    const double captured = capture::plugin::capture_status(*state).written_sec;
    ASSERT_GE(captured, 2.9);

    testing::SimApp sim;
    SessionEndScope scope(*sim.app, SessionEndParts{state, nullptr});
    while_ticking([] {
        news::deliver_news("suspend", std::nullopt);  // not the session's end: nothing happens
        return 0;
    });
    EXPECT_TRUE(capture::plugin::capture_status(*state).recording);
    while_ticking([] {
        news::deliver_news("session_ending", std::nullopt);
        return 0;
    });

    const auto tail = codec::ogg_tail_duration(started->path);
    ASSERT_TRUE(tail && *tail) << "no audio page on the disk";
    EXPECT_GE((*tail)->duration_sec, captured);
    EXPECT_FALSE((*tail)->end_of_stream);
    auto st = capture::plugin::capture_status(*state);
    EXPECT_FALSE(st.recording);
    EXPECT_TRUE(st.pending_stop);
    EXPECT_FALSE(sim.app->exit_code().has_value()) << "the program goes on until the signal";
    EXPECT_FALSE(capture::audio::capture_busy()) << "the shutdown may still be called off";
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_GE(summary->file_duration_sec, captured);
}

// The log's line says what told the program and what it writes out: the session bus that closed is no
// SIGTERM, and with nothing recording nothing is said to be written out.
TEST(SessionEndLine, SaysWhatCameAndWhatIsWrittenOut) {
    struct Case {
        news::EndCause cause;
        std::optional<std::string> writing;
        std::string line;
    };
    for (const Case& c : {
             Case{{SIGTERM}, "2026-01-02 10-00-00.ogg",
                  "SIGTERM: the session ends; writing out the recording 2026-01-02 10-00-00.ogg and ending"},
             Case{{SIGHUP}, std::nullopt, "SIGHUP: the session ends; nothing is recording; ending"},
             Case{{0}, std::nullopt, "the session bus closed: the session ends; nothing is recording; ending"},
             Case{{0}, "day.ogg", "the session bus closed: the session ends; writing out the recording day.ogg and ending"},
         })
        EXPECT_EQ(session_end_line(c.cause, c.writing), c.line);
}

}  // namespace
}  // namespace mivo::app
