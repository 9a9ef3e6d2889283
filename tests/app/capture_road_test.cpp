// The capture's commands take the road of every command: the gate, the dispatcher, the table's
// reading of their arguments by name, and the program's command pool (no thread of their own).
#include <gtest/gtest.h>

#include "capture/plugin/capture_commands.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "capture/plugin/recorder.hpp"
#include "core/records/live_status.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using testing::SimApp;

capture::plugin::CapturePluginParts quiet_capture() {
    capture::plugin::CapturePluginParts parts;
    parts.start_watchdog = false;
    parts.start_last_words = false;
    parts.start_day_worker = false;
    return parts;
}

TEST(CaptureRoad, TheCaptureCommandsAnswerThroughTheDispatcherAsThePagesCallThem) {
    capture::plugin::CapturePlugin capture(quiet_capture());
    SimApp s([&](shell::CommandRegistry& r) {
        ASSERT_TRUE(capture::plugin::register_capture_commands(r, {capture.state(), capture.meters(), nullptr}));
    });
    s.app->build_window([] { shell::WindowConfig c; c.label = "pill"; return c; }());

    // The record's own text, byte for byte as the body writes it.
    auto status = s.call("main", "plugin:capture|capture_status");
    ASSERT_EQ(status.kind, shell::Answer::Kind::json_text) << status.failure;
    EXPECT_EQ(status.text, records::write_capture_live_status(capture::plugin::capture_status(*capture.state())));

    struct Case {
        const char* window;
        const char* command;
        nlohmann::json args;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"pill", "plugin:capture|capture_status", nlohmann::json::object(),
         "Command plugin:capture|capture_status not allowed by ACL"},
        {"main", "plugin:capture|choose_device", nlohmann::json::object(),
         "invalid args `which` for command `choose_device`: command choose_device missing required key which"},
        {"main", "plugin:capture|stop_capture", nlohmann::json::object(), "nothing is recording"},
        {"main", "plugin:capture|all_day_status", nlohmann::json::object(),
         std::string(capture::plugin::kAllDayMissing)},
        {"main", "plugin:capture|Capture_status", nlohmann::json::object(),
         "Command plugin:capture|Capture_status not allowed by ACL"},  // the gate knows the fifteen alone
        {"main", "capture_status", nlohmann::json::object(), "command capture_status not found"},
    };
    for (const auto& c : cases) {
        auto a = s.call(c.window, c.command, c.args);
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << c.command;
        EXPECT_EQ(a.failure, c.failure) << c.command;
    }

    // They run on the program's pools: once those have stopped, they are not run at all, and the page
    // is told why in the words it knows (as the capture said it before it took this road).
    s.pool->stop();
    EXPECT_EQ(s.call("main", "plugin:capture|capture_status").failure,
              "command plugin:capture|capture_status could not be run: the program is ending");
    EXPECT_EQ(s.call("main", "request_idle_install", {{"version", "9.9.9"}}).failure,
              "command request_idle_install could not be run: the program is ending");
}

}  // namespace
}  // namespace mivo::app
