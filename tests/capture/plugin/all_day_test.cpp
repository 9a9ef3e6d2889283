// All-day capture through the capture commands over the simulated machine: the pieces are written by
// the real capture, judged by a scanner that hears speech everywhere, grouped, placed and acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/allday/child_scanner.hpp"
#include "capture/allday/day_placement.hpp"
#include "capture/allday/day_status.hpp"
#include "capture/plugin/day_link.hpp"
#include "core/json/writer.hpp"
#include "capture/plugin/capture_commands.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/plugin/watchdog.hpp"
#include "tests/capture/plugin/capture_road.hpp"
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
        testing::CaptureRoad road({state, testing::borrowed(meters), days});
        return while_ticking([&] { return road.call(name, args); });
    }
    std::filesystem::path day() const { return folder / "allday"; }
    std::filesystem::path scratch() const { return folder / "tmp"; }

    // A day on the virtual clock with the real capture on the simulated machine `m` and the real
    // speech-scan child, in pieces of `piece_samples`, until its limit ends it (at most `seconds`);
    // the clock moves in steps of `step`.
    // The judge runs the child in real time; the day waits for it before the next second.
    void run_day_with_child(mivo::audio::sim::Machine m, std::uint64_t piece_samples, double limit_sec, int seconds,
                            std::chrono::nanoseconds step = 10ms) {
        state.reset();
        make_state(std::move(m));
        days = make_day_service(state);
        days->capture = std::make_shared<PluginDayCapture>(state, piece_samples);
        days->days.env.new_id = [n = 0]() mutable { return "m" + std::to_string(++n); };
        std::filesystem::create_directories(scratch());
        ::setenv("TMPDIR", scratch().c_str(), 1);
        days->days.scanner = std::make_shared<allday::ChildScanner>(system_clock(), ScanChildSettings{MIVO_SCAN_CHILD});
        ASSERT_TRUE(call("start_all_day", {{"payload", {{"limitSec", limit_sec}}}}));
        for (int second = 0; second < seconds && days->days.lock()->day.running; ++second) {
            run_for(1s, step);
            while_ticking([&] {
                allday::day_worker_tick(days);
                return 0;
            });
            for (int i = 0; i < 6000 && days->days.lock()->judging; ++i) std::this_thread::sleep_for(10ms);
        }
        ::unsetenv("TMPDIR");
        auto g = days->days.lock();
        ASSERT_FALSE(g->day.running);
        EXPECT_EQ(g->day.ended_by, "limit");
    }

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

// The live status names the piece being written, not the first piece of the day (which the judge
// may already have moved into meetings/): with one-second pieces, after 3.5 s of recording.
TEST_F(AllDayTest, TheStatusNamesThePieceBeingWritten) {
    days->capture = std::make_shared<PluginDayCapture>(state, 48'000);
    ASSERT_TRUE(call("start_all_day", {{"payload", nullptr}}));
    run_for(3500ms);
    std::uint32_t newest = 0;
    for (const auto& e : std::filesystem::directory_iterator(day() / "pieces"))
        newest = std::max<std::uint32_t>(newest, static_cast<std::uint32_t>(std::stoul(e.path().stem().string())));
    ASSERT_GE(newest, 2u) << "the capture should have moved on to later pieces";
    const auto live = nlohmann::json::parse(*call("capture_status"));
    EXPECT_EQ(live["path"], (day() / "pieces" / (std::to_string(newest) + ".ogg")).string());
    while_ticking([&] {
        stop_capture_from_tray(*state);
        allday::day_worker_tick(days);
        return 0;
    });
    EXPECT_FALSE(days->days.lock()->day.running);
}

// A slow disk at a piece's rotation: the next piece's file takes 3 s to be made. Meanwhile the
// halves go on into the mix, the levels move, the capture's status answers at once and the piece
// being written grows; once the file is there the day goes on in it, and at the end nothing was
// lost.
TEST_F(AllDayTest, APieceFileThatTakesThreeSecondsToBeMadeHoldsNothingUpAndLosesNothing) {
    std::atomic<int> stalls{0};
    days->capture = std::make_shared<PluginDayCapture>(
        state, 96'000, [this, &stalls](const std::filesystem::path& folder, std::uint32_t n) {
            if (n == 1) {
                ++stalls;
                clock.sleep_for(3s);
            }
            return create_piece_file(folder, n, codec::HeadersMayWait::kYes);
        });
    ASSERT_TRUE(call("start_all_day", {{"payload", nullptr}}));
    // One status call: how long it took on the clock, and what it said.
    auto status = [&] {
        const Nanos before = clock.awake();
        auto answer = call("capture_status");
        const Nanos took = clock.awake() - before;
        EXPECT_TRUE(answer);
        EXPECT_LT(took, 300ms) << "the status waited for the disk";
        return answer ? nlohmann::json::parse(*answer) : nlohmann::json::object();
    };
    run_until([&] { return stalls.load() == 1; }, 4s);
    ASSERT_EQ(stalls.load(), 1) << "the day never came to its first rotation";
    double written = status()["writtenSec"].get<double>();
    for (int i = 0; i < 5; ++i) {  // 2.5 s of the stall
        run_for(500ms);
        const auto live = status();
        EXPECT_GT(live["writtenSec"].get<double>(), written + 0.4) << live.dump();
        EXPECT_GT(live["micLevel"].get<double>(), 0.0) << live.dump();
        EXPECT_GT(live["level"].get<double>(), 0.0) << live.dump();
        EXPECT_EQ(live["path"], (day() / "pieces" / "0.ogg").string()) << "the piece should grow meanwhile";
        written = live["writtenSec"].get<double>();
    }
    run_for(1500ms);
    EXPECT_EQ(status()["path"], (day() / "pieces" / "1.ogg").string());
    while_ticking([&] {
        allday::end_day(*days, std::string(allday::ended_by::kPerson), false);
        return 0;
    });
    const auto stopped = nlohmann::json::parse(*call("all_day_status"));
    const auto& halves = stopped["halves"];
    EXPECT_EQ(halves["lostSec"], 0.0) << stopped.dump();
    EXPECT_EQ(halves["micLost"], "") << stopped.dump();
    EXPECT_EQ(halves["sysLost"], "");
    EXPECT_TRUE(halves["gapsAt"].empty());
    EXPECT_EQ(halves["halvesDied"], 0);
}

// A half that goes while the day records is in the day's record while it is down (its status and
// its journal say so, and the capture's status says the half is not live), and once it is back its
// gap is counted at its place, the day's end keeping the run's figures.
TEST_F(AllDayTest, AHalfThatGoesIsInTheDaysRecordWhileDownAndItsGapIsCounted) {
    ASSERT_TRUE(call("start_all_day", {{"payload", nullptr}}));
    ProbeHandle probe;
    probe.clock = &clock;
    auto tick = [&] {
        while_ticking([&] {
            allday::day_worker_tick(days);
            return 0;
        });
        return nlohmann::json::parse(*call("all_day_status"))["halves"];
    };
    // The watchdog looks every 500 ms, letting each probe it sends answer, until `cond` holds.
    auto watch_until = [&](const std::function<bool()>& cond) {
        for (int i = 0; i < 20 && !cond(); ++i) {
            run_for(500ms);
            (void)while_ticking([&] { return run_capture_watchdog(*state, probe); });
            run_until([&] { return !probe.busy->load(); });
        }
        return cond();
    };
    run_for(2s);
    auto halves = tick();
    EXPECT_EQ(halves["micDown"], false) << halves.dump();
    EXPECT_EQ(halves["halvesDied"], 0);

    backend->remove_device("mic-1");
    ASSERT_TRUE(watch_until([&] { return (*state->lock())->session.mic_down; }));
    halves = tick();
    EXPECT_EQ(halves["micDown"], true) << halves.dump();
    EXPECT_EQ(halves["sysDown"], false);
    EXPECT_EQ(halves["halvesDied"], 1);
    {
        std::ifstream f(day() / "day.json", std::ios::binary);
        const std::string journal((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(journal.find(R"("micDown":true)"), std::string::npos) << journal;
    }
    run_for(3100ms);  // the live status counts a half live until it has delivered nothing for 3 s
    const auto sources = nlohmann::json::parse(*call("capture_status"))["sources"];
    EXPECT_EQ(sources["micLive"], false) << sources.dump();
    EXPECT_EQ(sources["micEverHeard"], true);

    backend->return_device("mic-1");
    ASSERT_TRUE(watch_until([&] { return !(*state->lock())->session.mic_down; }));
    run_for(2s);
    halves = tick();
    EXPECT_EQ(halves["micDown"], false) << halves.dump();
    EXPECT_EQ(halves["halvesBack"], 1);
    EXPECT_THAT(halves["micLost"].get<std::string>(), ::testing::StartsWith("1 holes ")) << halves.dump();
    EXPECT_GT(halves["lostSec"].get<double>(), 0.9);

    while_ticking([&] {
        allday::end_day(*days, std::string(allday::ended_by::kPerson), false);
        return 0;
    });
    const auto stopped = nlohmann::json::parse(*call("all_day_status"));
    halves = stopped["halves"];
    EXPECT_EQ(halves["halvesDied"], 1) << stopped.dump();
    EXPECT_EQ(halves["halvesBack"], 1);
    EXPECT_THAT(halves["micLost"].get<std::string>(), ::testing::StartsWith("1 holes "));
    EXPECT_EQ(halves["sysLost"].get<std::string>().find("holes"), std::string::npos) << halves.dump();
    ASSERT_FALSE(halves["gapsAt"].empty());
    const double at = halves["gapsAt"].back()[0], length = halves["gapsAt"].back()[1];
    EXPECT_GE(at, 1.9);
    EXPECT_LE(at, 2.6);
    EXPECT_GE(halves["lostSec"].get<double>(), length - 1e-9);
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

// Music from a package kept out of the speech model's fitting (installed by scripts/install-deps.sh),
// decoded by ffmpeg to 48 kHz stereo floats as a player would hand it to the speakers. The 300 s the
// days below play (from 140 s to the track's end) hold an excerpt that a model fitted without music
// heard as speech throughout.
constexpr const char* kHeldOutMusic = "/usr/share/games/asc/music/frontiers.mp3";

mivo::audio::sim::Signal held_out_music(double from_sec, double seconds) {
    mivo::audio::sim::Signal s;
    const std::string cmd = "ffmpeg -nostdin -v error -ss " + std::to_string(from_sec) + " -t " + std::to_string(seconds) +
                            " -i '" + std::string(kHeldOutMusic) + "' -f f32le -ac 2 -ar 48000 - 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return s;
    std::vector<float> buf(4096);
    for (std::size_t n; (n = std::fread(buf.data(), sizeof(float), buf.size(), f)) > 0;) s.wav.insert(s.wav.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (::pclose(f) != 0) s.wav.clear();
    s.kind = mivo::audio::sim::Signal::Kind::wav;
    s.wav_rate = 48'000;
    s.wav_channels = 2;
    return s;
}

class MusicDayTest : public AllDayTest {
protected:
    // A day of one whole 300 s piece as the recorder writes it, and the two seconds of the next one that
    // the limit (302 s) cuts, on the virtual clock with the real capture and the real speech-scan
    // child; the meeting's sound plays held-out music, the microphone gives `mic`.
    void run_day(mivo::audio::sim::Signal mic) {
        auto music = held_out_music(140.0, 300.0);
        ASSERT_GE(music.wav.size(), 2u * 48'000 * 299) << "install asc-music and ffmpeg (scripts/install-deps.sh)";
        mivo::audio::sim::Machine m;
        m.inputs.push_back(audio::testing::mic("mic-1", "Desk Mic"));
        m.inputs.back().channels = 1;
        m.inputs.back().signal = std::move(mic);
        m.outputs.push_back(audio::testing::speakers("spk-1", "Speakers", std::move(music)));
        m.default_input = "mic-1";
        m.default_output = "spk-1";
        run_day_with_child(std::move(m), kPieceSamples, 302.0, 320, 100ms);
    }
    std::string verdicts() {
        std::string out;
        for (const auto& p : days->days.lock()->plan.pieces)
            for (const auto& [v, name] : json::ChoiceNames<allday::Verdict>::values)
                if (v == p.verdict) out += std::to_string(p.index) + ":" + std::string(name) + " ";
        return out;
    }
};

// Music on the meeting's half beside a silent microphone is no meeting: after a whole piece (and the
// moment of the next that the limit cuts) nothing is kept and every piece is silent.
TEST_F(MusicDayTest, MusicBesideASilentMicrophoneMakesNoMeeting) {
    run_day(mivo::audio::sim::Signal::silence());
    const std::string pieces = verdicts();
    auto g = days->days.lock();
    EXPECT_TRUE(g->plan.closed.empty()) << "a meeting of " << g->plan.closed.size() << " closed; pieces " << pieces;
    EXPECT_FALSE(g->plan.open.has_value()) << pieces;
    ASSERT_GE(g->plan.pieces.size(), 2u) << pieces;
    EXPECT_EQ(g->plan.pieces[0].duration_sec, 300.0) << pieces;
    for (const auto& p : g->plan.pieces) EXPECT_EQ(p.verdict, allday::Verdict::Silent) << pieces;
}

// Speech on the microphone beside that music is kept: the whole piece and the next make one meeting.
TEST_F(MusicDayTest, SpeechBesideTheMusicIsKept) {
    run_day(synthetic_speech());
    const std::string pieces = verdicts();
    auto g = days->days.lock();
    ASSERT_EQ(g->plan.closed.size(), 1u) << pieces;
    const auto& kept = g->plan.closed[0].pieces;
    ASSERT_GE(kept.size(), 2u) << pieces;
    EXPECT_EQ(kept[0], 0u);
    EXPECT_EQ(kept[1], 1u);
    EXPECT_EQ(g->plan.closed[0].closed_by, "limit");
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
    run_day_with_child(std::move(m), 144'000, 5.0, 12);
    auto g = days->days.lock();
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].pieces, (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(std::filesystem::exists(day() / "meetings" / "m1.ogg"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch())) << "a scan left its scratch folder";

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
