// All-day capture through the capture commands over the simulated machine: the pieces are written by
// the real capture, judged by a scanner that hears speech everywhere, grouped, placed and acknowledged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/allday/day_placement.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "capture/plugin/recorder.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;
using testing::PluginFixture;

class Speech final : public allday::PieceScanner {
public:
    std::vector<std::string> scanned;
    std::optional<allday::ScanAnswer> scan(const std::filesystem::path& piece) override {
        scanned.push_back(piece.filename().string());
        return allday::ScanAnswer{1.0, std::vector<std::int32_t>{80}, std::vector<std::int32_t>{80}, std::nullopt};
    }
};

class AllDayTest : public PluginFixture {
protected:
    void SetUp() override {
        PluginFixture::SetUp();
        make_state();
        days = make_day_service(state);
        days->days.scanner = scanner;
    }
    Result<std::string> call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return while_ticking([&] { return run_capture_command(*state, meters, name, json::CallArgs(args), days.get()); });
    }
    std::filesystem::path day() const { return folder / "allday"; }

    Meters meters{MeterOpener{[](const std::string&) { return std::optional<std::string>(); },
                              [](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
                                  return fail("no meter on " + id);
                              }}};
    std::shared_ptr<allday::DayService> days;
    std::shared_ptr<Speech> scanner = std::make_shared<Speech>();
};

TEST_F(AllDayTest, ADayRecordsPiecesAndEndsOnItsLimit) {
    auto started = call("start_all_day", {{"payload", nullptr}});
    ASSERT_TRUE(started) << started.error();
    auto st = nlohmann::json::parse(*started);
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["microphone"], true);
    EXPECT_EQ(st["system"], true);
    EXPECT_TRUE(st["devices"].is_object());
    EXPECT_TRUE(std::filesystem::exists(day() / "pieces" / "0.ogg"));
    EXPECT_EQ(call("start_all_day").error(), "Записът вече върви.");
    EXPECT_EQ(call("start_capture", {{"payload", nlohmann::json::object()}}).error(), "a recording is already open");

    days->days.lock()->day.limit_sec = 2.0;
    run_for(3s);
    auto live = nlohmann::json::parse(*call("all_day_live"));
    EXPECT_EQ(live["running"], true);
    EXPECT_GE(live["writtenSec"].get<double>(), 2.0);
    EXPECT_GT(live["level"].get<double>(), 0.0);

    while_ticking([&] {
        allday::day_worker_tick(days);
        return 0;
    });
    EXPECT_FALSE(capture_is_active(*state));
    auto status = nlohmann::json::parse(*call("all_day_status"));
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["endedBy"], "limit");
    ASSERT_EQ(status["closed"].size(), 1u) << status.dump();
    const auto& meeting = status["closed"][0];
    EXPECT_EQ(meeting["closedBy"], "limit");
    EXPECT_EQ(meeting["pieces"], 1);
    const std::string path = meeting["path"];
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(day() / "pieces" / "0.ogg"));
    EXPECT_EQ(scanner->scanned, std::vector<std::string>{"0.ogg"});

    EXPECT_EQ(call("all_day_ack", {{"payload", {{"id", meeting["id"]}}}}), R"({"ok":true})");
    EXPECT_TRUE(nlohmann::json::parse(*call("all_day_status"))["closed"].empty());

    // The next day numbers its first piece after the last one.
    ASSERT_TRUE(call("start_all_day"));
    EXPECT_TRUE(std::filesystem::exists(day() / "pieces" / "1.ogg"));
}

TEST_F(AllDayTest, TheTraysStopEndsTheDay) {
    ASSERT_TRUE(call("start_all_day", nlohmann::json::object()));
    run_for(1s);
    while_ticking([&] {
        stop_capture_from_tray(*state);
        allday::day_worker_tick(days);
        return 0;
    });
    auto g = days->days.lock();
    EXPECT_FALSE(g->day.running);
    EXPECT_EQ(g->day.ended_by, "person");
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].closed_by, "stop");
}

}  // namespace
}  // namespace mivo::capture::plugin
