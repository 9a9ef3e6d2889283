// All-day capture through the capture commands over the simulated machine: the pieces are written by
// the real capture, judged by a scanner that hears speech everywhere, grouped, placed and acknowledged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/allday/child_scanner.hpp"
#include "capture/allday/day_placement.hpp"
#include "capture/allday/day_status.hpp"
#include "capture/plugin/day_link.hpp"
#include "core/json/writer.hpp"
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
    std::optional<records::Scanned> scan(const std::filesystem::path& piece) override {
        scanned.push_back(piece.filename().string());
        return records::Scanned{1.0, std::vector<std::int32_t>{80}, std::vector<std::int32_t>{80}, std::nullopt};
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
    // The pages see a recording written as pieces, not a meeting: "split" right after "recording".
    const std::string live_status = *call("capture_status");
    EXPECT_TRUE(live_status.starts_with(R"({"recording":true,"split":true,"paused":false,)")) << live_status;
    EXPECT_EQ(nlohmann::json::parse(live_status)["path"], (day() / "pieces" / "0.ogg").string());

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

// A second of synthetic speech (16 kHz mono) held out of the speech model's fitting, as its golden
// file keeps it.
mivo::audio::sim::Signal synthetic_speech() {
    std::ifstream f(std::string(MIVO_SOURCE_DIR) + "/tests/capture/scan/model_goldens/flite_speech.golden", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    constexpr std::size_t kAt = 20, kSamples = 15'600;
    mivo::audio::sim::Signal s;
    if (bytes.size() < kAt + 4 * kSamples) return s;
    s.kind = mivo::audio::sim::Signal::Kind::wav;
    s.wav.resize(kSamples);
    std::memcpy(s.wav.data(), bytes.data() + kAt, 4 * kSamples);
    s.wav_rate = 16'000;
    s.wav_channels = 1;
    return s;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A short day on the virtual clock with the real capture on the simulated machine and the real
// speech-scan child: 3-second pieces, the microphone speaking for 2 s and then giving zeros, the
// meeting's sound silent, a limit of 5 s: a meeting of piece 0 closed by the limit and placed, piece 1
// silent. (Each scan loads the model in a new process, so the day is kept to two pieces.) Its journal and status are compared byte for byte with the
// files in golden/ (MIVO_WRITE_GOLDEN=1 rewrites them).
TEST_F(AllDayTest, GoldenDayWithTheRealCaptureAndScanChild) {
    mivo::audio::sim::Machine m;
    m.inputs.push_back(audio::testing::mic("mic-1", "Desk Mic"));
    m.inputs.back().channels = 1;
    m.inputs.back().signal = synthetic_speech();
    ASSERT_EQ(m.inputs.back().signal.kind, mivo::audio::sim::Signal::Kind::wav);
    m.outputs.push_back(audio::testing::speakers("spk-1", "Speakers", mivo::audio::sim::Signal::silence()));
    m.default_input = "mic-1";
    m.default_output = "spk-1";
    m.events.push_back({2.0, "mic-1", "zeros"});
    state.reset();
    make_state(std::move(m));
    days = make_day_service(state);
    days->capture = std::make_shared<PluginDayCapture>(state, 144'000);
    days->days.env.new_id = [n = 0]() mutable { return "m" + std::to_string(++n); };
    const std::filesystem::path scratch = folder / "tmp";
    std::filesystem::create_directories(scratch);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    days->days.scanner = std::make_shared<allday::ChildScanner>(system_clock(), ScanChildSettings{MIVO_SCAN_CHILD});

    ASSERT_TRUE(call("start_all_day", {{"payload", {{"limitSec", 5.0}}}}));
    for (int second = 0; second < 12 && days->days.lock()->day.running; ++second) {
        run_for(1s);
        while_ticking([&] {
            allday::day_worker_tick(days);
            return 0;
        });
        // The judge runs the child in real time; the day waits for it before the next second.
        for (int i = 0; i < 6000 && days->days.lock()->judging; ++i) std::this_thread::sleep_for(10ms);
    }
    ::unsetenv("TMPDIR");
    auto g = days->days.lock();
    ASSERT_FALSE(g->day.running);
    EXPECT_EQ(g->day.ended_by, "limit");
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].pieces, (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(std::filesystem::exists(day() / "meetings" / "m1.ogg"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "a scan left its scratch folder";

    std::string status = json::write_value(allday::day_status(*g)) + "\n";
    const std::string journal = read_text(day() / "day.json");
    for (std::size_t at; (at = status.find(day().string())) != std::string::npos;)
        status.replace(at, day().string().size(), "<day>");
    const std::filesystem::path golden = std::filesystem::path(MIVO_SOURCE_DIR) / "tests/capture/plugin/golden";
    if (std::getenv("MIVO_WRITE_GOLDEN")) {
        std::filesystem::create_directories(golden);
        std::ofstream(golden / "day.json", std::ios::binary) << journal;
        std::ofstream(golden / "status.json", std::ios::binary) << status;
    }
    EXPECT_EQ(journal, read_text(golden / "day.json"));
    EXPECT_EQ(status, read_text(golden / "status.json"));
}

}  // namespace
}  // namespace mivo::capture::plugin
