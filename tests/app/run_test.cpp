// run: start-up exits, the single-copy wait, and the registered program over the simulated shell.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/shell/runtime_folder.hpp"
#include "platform/shell/single_instance.hpp"
#include "app/big_stack_thread.hpp"
#include "core/runtime/named_thread.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/desk_mic.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;

// Points the XDG folders of this process at a fresh temporary folder.
class RunTest : public ::testing::Test {
protected:
    std::filesystem::path dir = testing::fresh_temp_dir("mivo-run");
    void SetUp() override {
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("PATH", "/nonexistent", 1);  // no xdg-mime
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The program over `sim` on a thread of its own, once its main window is built (2.5 s at most);
    // the future gives its exit code. `hooks` outlives the run.
    static std::future<int> run_over(const std::shared_ptr<shell::SimBackend>& sim, RunHooks& hooks) {
        hooks.make_backend = [sim](const std::string&) { return sim; };
        auto result = std::async(std::launch::async, [&hooks] { return run({"/usr/bin/mivo"}, hooks); });
        for (int i = 0; i < 500 && sim->window_labels().empty(); ++i) std::this_thread::sleep_for(5ms);
        return result;
    }
};

TEST_F(RunTest, AContextThatFailsEndsWith101) {
    RunHooks hooks;
    int backends = 0;
    hooks.make_backend = [&](const std::string&) {
        ++backends;
        return std::make_shared<shell::SimBackend>();
    };
    hooks.make_context = []() -> Result<context::AppContext> { return fail("a pattern did not parse"); };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run({"mivo"}, hooks), 101);
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error app: the generated context panicked during its creation"), std::string::npos) << err;
    hooks.make_context = []() -> Result<context::AppContext> { throw std::runtime_error("boom"); };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run({"mivo"}, hooks), 101);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backends, 0);
    // The guard never ran: no lock file was made.
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "app.mivo.desktop" / "one-copy.lock"));
}

TEST_F(RunTest, ASurplusCopyGivesUpAfterTenSecondsWithZero) {
    auto folder = shell::runtime_folder("app.mivo.desktop");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    auto holder = shell::SingleInstance::open(*folder);  // holds the lock, never serves
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE((*holder)->first());
    VirtualClock clock;
    const auto start = clock.awake();
    RunHooks hooks;
    hooks.clock = &clock;
    int backends = 0;
    hooks.make_backend = [&](const std::string&) {
        ++backends;
        return std::make_shared<shell::SimBackend>();
    };
    auto result = std::async(std::launch::async, [&] { return run({"mivo"}, hooks); });
    // The clock moves on in 50 ms steps while the copy waits on it, up to just past its 10 s, however
    // slowly the copy gets there (a loaded machine, a sanitizer build): bounded in real time, not in
    // rounds, so that a slow start cannot leave the copy waiting on a clock that stopped short.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (result.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
        if (clock.awake() - start < 10s + 50ms && clock.await_waiters(1, 100ms))
            clock.advance(50ms);
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(backends, 0);
    EXPECT_GE(clock.awake() - start, 10s);  // it waited the whole 10 s, looking every 50 ms
    EXPECT_LE(clock.awake() - start, 10s + 50ms);
}

// A later copy that only hands its launch over builds nothing and chooses no device layers: it never
// asks a sound server, which would print a line about one that does not answer.
TEST_F(RunTest, ALaterCopyHandsItsLaunchOverBeforeItChoosesThePlatform) {
    auto folder = shell::runtime_folder("app.mivo.desktop");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    auto first = shell::SingleInstance::open(*folder);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE((*first)->first());
    std::promise<shell::Launch> handed;
    ASSERT_TRUE((*first)->serve([&](shell::Launch l) { handed.set_value(std::move(l)); },
                                [] { return std::string("http://127.0.0.1:1/index.html?window=main#token=ab"); }));
    RunHooks hooks;
    int chosen = 0, backends = 0;
    hooks.choose_platform = [&] {
        ++chosen;
        return DeviceLayers{};
    };
    hooks.make_backend = [&](const std::string&) {
        ++backends;
        return std::make_shared<shell::SimBackend>();
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run({"mivo", "mivo:x"}, hooks), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(backends, 0);
    auto got = handed.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get().args, (std::vector<std::string>{"mivo", "mivo:x"}));
    EXPECT_EQ(err, "Mivo already runs: its main page is http://127.0.0.1:1/index.html?window=main#token=ab\n");
}

TEST_F(RunTest, TheProgramOverTheSimulatedShell) {
    auto sim = std::make_shared<shell::SimBackend>();
    RunHooks hooks;
    hooks.make_backend = [&](const std::string&) { return sim; };
    std::atomic<int> chosen{0};
    // The copy that runs on chooses its layers, once; the audio layer it chose is the one the
    // capture, the dictation engine and the microphone check ask, the input layer the one the
    // trigger keys' hooks go on.
    const std::shared_ptr<audio::Backend> machine = audio::sim::SimBackend::create(test_support::desk_mic_machine(), system_clock());
    const auto keys = std::make_shared<input::SimInput>(system_clock());
    hooks.choose_platform = [&] {
        ++chosen;
        return DeviceLayers{machine, keys};
    };
    auto result = std::async(std::launch::async, [&] { return run({"/usr/bin/mivo", "-x", "mivo:abc"}, hooks); });
    for (int i = 0; i < 500 && sim->window_labels().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sim->window_labels(), std::vector<std::string>{"main"});
    auto config = sim->window_config("main");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->title, "Mivo");
    auto scripts = sim->init_scripts("main");
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "window.__MIVO_DEVICE__ = {};"), scripts.end());
    auto id = sim->call("main", "early_take", {{"event", "mivo://opened"}});
    auto a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, nlohmann::json::array({"mivo:abc"}));
    // The capture plugin answers through its own dispatcher: with nothing open, the idle status.
    id = sim->call("main", "plugin:capture|capture_status");
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->failure, "");
    EXPECT_EQ(a->value["recording"], false);
    id = sim->call("main", "plugin:capture|list_devices");
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->failure, "");
    EXPECT_EQ(a->value["inputs"].size(), 1u) << a->value.dump();
    EXPECT_EQ(a->value["watched"], true) << "the start asked the layer to tell of its changes";
    id = sim->call("main", "dictate_mics");
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, nlohmann::json::parse(R"({"default":"Desk Mic","devices":["Desk Mic"]})")) << a->failure;
    id = sim->call("main", "permissions_mic_check", {{"micUid", nullptr}});
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value["device"], true) << a->value.dump() << a->failure;
    // The windows' own commands answer in the running program (the pill is hidden at start).
    id = sim->call("main", "pill_shown", {{"on", false}});
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->failure, "");
    EXPECT_EQ(a->value, false);
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "applications" / "mivo.desktop"));
    id = sim->call("main", "dictate_arm", {{"on", true}});
    a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, true) << a->failure;
    for (int i = 0; i < 500 && keys->live_hooks() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(keys->live_hooks(), 1) << "the armed triggers did not hook the chosen input layer";
    sim->call("main", "request_quit");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(chosen.load(), 1);
}

// The dictation journal is read as the program starts, before any page asks for the history: the
// Dictation tab's first rows find it folded.
TEST_F(RunTest, TheDictationJournalIsReadAtTheStart) {
    const auto data = dir / "data" / "app.mivo.desktop";
    std::filesystem::create_directories(data);
    {
        std::ofstream out(data / "dictations.jsonl", std::ios::binary);
        for (int i = 0; i < 2000; ++i)
            out << R"({"id":"18bcfe5)" << 6800 + i << R"(-d1","at":"2025-03-07T09:05:03.042Z","said":"words","text":"Words.","language":"en"})" "\n";
    }
    const auto size = std::filesystem::file_size(data / "dictations.jsonl");
    auto sim = std::make_shared<shell::SimBackend>();
    RunHooks hooks;
    auto result = run_over(sim, hooks);
    ASSERT_EQ(sim->window_labels(), std::vector<std::string>{"main"});
    std::optional<std::uint64_t> folded;
    for (int i = 0; i < 1000 && folded != size; ++i) {
        folded = dictation::kept_journal_bytes(data);
        if (folded != size) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(folded, size);
    sim->call("main", "request_quit");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// Started through a link, its main window closed, restarted (as after an update installed while the
// person is away): the restart takes the other arguments but no link, and the program that starts
// keeps the main window hidden and hands the page no link.
TEST_F(RunTest, ARestartTakesNoLinksAndKeepsAClosedWindowClosed) {
    auto sim = std::make_shared<shell::SimBackend>();
    RunHooks hooks;
    hooks.make_backend = [&](const std::string&) { return sim; };
    auto result = std::async(std::launch::async,
                             [&] { return run({"/usr/bin/mivo", "-x", "mivo://open/123", "MIVO:join?id=7"}, hooks); });
    for (int i = 0; i < 500 && sim->window_labels().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sim->window_labels(), std::vector<std::string>{"main"});
    auto a = sim->wait_answer(sim->call("main", "early_take", {{"event", "mivo://opened"}}), 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, nlohmann::json::array({"mivo://open/123", "MIVO:join?id=7"}));
    sim->user_close("main");
    auto visible = [](shell::SimBackend& b) { auto r = b.read_window("main"); return r ? r->visible : true; };
    for (int i = 0; i < 500 && visible(*sim); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(visible(*sim));
    a = sim->wait_answer(sim->call("main", "request_restart"), 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->failure, "");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    ASSERT_EQ(sim->relaunches().size(), 1u);
    const auto again = sim->relaunches()[0];
    EXPECT_EQ(again, (std::vector<std::string>{"/usr/bin/mivo", "-x"}));

    // The program the restart starts.
    auto next = std::make_shared<shell::SimBackend>();
    hooks.make_backend = [&](const std::string&) { return next; };
    result = std::async(std::launch::async, [&] { return run(again, hooks); });
    for (int i = 0; i < 500 && next->window_labels().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(next->window_labels(), std::vector<std::string>{"main"});
    a = next->wait_answer(next->call("main", "early_take", {{"event", "mivo://opened"}}), 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, nlohmann::json::array());
    EXPECT_FALSE(visible(*next)) << "the restarted program showed the main window the person had closed";
    // A restart with the window shown leaves it shown.
    next->call("main", "show_window");
    for (int i = 0; i < 500 && !visible(*next); ++i) std::this_thread::sleep_for(5ms);
    (void)next->wait_answer(next->call("main", "request_restart"), 10s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    auto shown = std::make_shared<shell::SimBackend>();
    hooks.make_backend = [&](const std::string&) { return shown; };
    result = std::async(std::launch::async, [&] { return run(again, hooks); });
    for (int i = 0; i < 500 && shown->window_labels().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(shown->wait_answer(shown->call("main", "early_take", {{"event", "mivo://opened"}}), 10s).has_value());
    EXPECT_TRUE(visible(*shown));
    shown->call("main", "request_quit");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// The running program offers the delivery on the simulated desktop (nothing is in front, so the text
// goes to the pill card), and the pill card's listeners are in place from the setup step on.
TEST_F(RunTest, TheDeliveryAndThePillCardAnswerOnTheSimulatedMachine) {
    const char* old_platform = std::getenv("MIVO_PLATFORM");
    const std::optional<std::string> kept = old_platform ? std::optional<std::string>(old_platform) : std::nullopt;
    ::setenv("MIVO_PLATFORM", "sim", 1);
    auto sim = std::make_shared<shell::SimBackend>();
    RunHooks hooks;
    auto result = run_over(sim, hooks);
    ASSERT_EQ(sim->window_labels(), std::vector<std::string>{"main"});

    auto events = [&](const std::string& name) {
        std::vector<nlohmann::json> out;
        for (int i = 0; i < 400; ++i) {
            out.clear();
            for (auto& e : sim->events("main"))
                if (e.event == name) out.push_back(e.payload);
            if (!out.empty()) break;
            std::this_thread::sleep_for(5ms);
        }
        return out;
    };
    auto id = sim->call("main", "dictation_deliver",
                        {{"text", "Hello there."}, {"said", "hello there"}, {"language", "en"},
                         {"releasedAt", 1700000000000ull}, {"historyId", "18bcfe56800-d7"}});
    auto a = sim->wait_answer(id, 10s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->failure, "");
    EXPECT_EQ(a->value["id"], "18bcfe56800-d7");
    EXPECT_EQ(a->value["outcome"], "card");
    EXPECT_EQ(a->value["why"], "nothing has the focus");
    EXPECT_EQ(a->value["method"], "none");
    EXPECT_TRUE(a->value["historyError"].is_null()) << a->value.dump();
    auto cards = events("mivo://pill-card");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], nlohmann::json({{"id", "18bcfe56800-d7"}, {"text", "Hello there."}}));

    // The card's close reaches the journal and the pages through the listener the setup step made.
    sim->page_emit("main", "mivo://pill-card-closed", {{"id", "18bcfe56800-d7"}, {"text", "Hello there."}});
    auto after = events("mivo://dictation-after");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], nlohmann::json({{"id", "18bcfe56800-d7"}, {"outcome", "closed"}, {"error", nullptr}}));
    std::ifstream journal(dir / "data" / "app.mivo.desktop" / "dictations.jsonl");
    std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"closed\""), std::string::npos) << text;

    sim->call("main", "request_quit");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    if (kept) ::setenv("MIVO_PLATFORM", kept->c_str(), 1);
    else ::unsetenv("MIVO_PLATFORM");
}

TEST(BigStack, TheContextThreadHasEightMebibytes) {
    std::size_t size = 0;
    std::string name;
    ASSERT_TRUE(run_on_big_stack(kContextStackBytes, "mivo-app-context", [&] {
                    pthread_attr_t attr;
                    pthread_getattr_np(pthread_self(), &attr);
                    pthread_attr_getstacksize(&attr, &size);
                    pthread_attr_destroy(&attr);
                    name = current_thread_name();
                }).has_value());
    EXPECT_GE(size, kContextStackBytes);
    EXPECT_EQ(name, "mivo-app-context");
}

}  // namespace
}  // namespace mivo::app
