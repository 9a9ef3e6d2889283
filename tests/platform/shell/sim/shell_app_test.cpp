// The application shell over the simulated backend: commands, plugins, gate, events, windows, loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/sim/sim_backend.hpp"

using namespace mivo;
using namespace mivo::shell;
using ::testing::ElementsAre;

namespace {

WindowConfig win(std::string label, bool visible = true) {
    WindowConfig c;
    c.label = std::move(label);
    c.visible = visible;
    return c;
}

// Lets "main" call everything, other windows only their "plugin:event|" commands; hands "main" a scope.
class MainOnlyGate : public CommandGate {
public:
    // What is returned here reaches the handler as call.scopes, and a failure's text becomes the
    // page's answer. From "pill", plugin:event|emit passes with a null scope while
    // plugin:capture|capture_status is refused; names without the plugin: prefix pass from any
    // window.
    Result<nlohmann::json> check(std::string_view window, std::string_view command) override {
        if (!command.starts_with("plugin:")) return nlohmann::json();
        // The innermost braces make an object and the pair around it an array, so the scope reads
        // as allow[0].url. With one pair fewer, allow would itself be the object.
        if (window == "main") return nlohmann::json{{"allow", {{{"url", "https://*"}}}}};
        if (command.starts_with("plugin:event|")) return nlohmann::json();
        return fail("Command " + std::string(command) + " not allowed by ACL");
    }
    Status add_capability(std::string_view text) override {
        added.emplace_back(text);
        return {};
    }
    std::vector<std::string> added;
};

// The test and the App share one simulated backend: the test plays the pages through sim and reads
// there what reached them. Members end in reverse order, so app goes before the fixture lets go of
// sim.
struct ShellApp : ::testing::Test {
    std::shared_ptr<SimBackend> sim = std::make_shared<SimBackend>();
    std::unique_ptr<App> app;

    // A failed ASSERT leaves just this helper, not the test that called it, and app then stays
    // null.
    void build(AppBuilder b) {
        auto r = b.build(sim);
        ASSERT_TRUE(r) << r.error();
        app = std::move(*r);
    }
    // Builds with windows made now (as run() would) and the setup step skipped.
    void build_with_windows(AppBuilder b, std::vector<std::string> labels) {
        // The windows are made directly, without run(), so a test drives the queued work itself
        // through run_pending().
        build(std::move(b));
        for (auto& l : labels) ASSERT_TRUE(app->build_window(win(l)));
    }
    Answer answer_of(std::uint64_t id) {
        app->run_pending();
        auto a = sim->answer(id);
        EXPECT_TRUE(a) << "no answer";
        return a.value_or(Answer::fail("<none>"));
    }
};

// The return value says whether the command was taken: false lets the App answer that it was not
// found. "throws" leaves by an exception before anything is answered, which tests how the App ends
// such a call.
bool echo(App&, CommandCall& call) {
    if (call.command == "echo") {
        call.responder.ok({{"window", call.window}, {"args", *call.json_args()}, {"id", call.id}});
        return true;
    }
    if (call.command == "blob") {
        call.responder.bytes({0, 1, 255});
        return true;
    }
    if (call.command == "throws") throw std::runtime_error("boom");
    return false;
}

}  // namespace

TEST_F(ShellApp, CommandRoundTripCarriesWindowArgsAndId) {
    build_with_windows(std::move(AppBuilder().invoke_handler(echo)), {"main", "pill"});
    // The id that sim->call returns is the one the handler sees in call.id, which ties the answer
    // to its call.
    auto id = sim->call("pill", "echo", {{"x", 1}});
    Answer a = answer_of(id);
    ASSERT_EQ(a.kind, Answer::Kind::json);
    EXPECT_EQ(a.value["window"], "pill");
    EXPECT_EQ(a.value["args"]["x"], 1);
    EXPECT_EQ(a.value["id"], id);
}

TEST_F(ShellApp, UnknownAndFailingCommandsAnswerFailureTexts) {
    build_with_windows(std::move(AppBuilder().invoke_handler(echo)), {"main"});
    struct Case {
        std::string command;
        std::string failure;
    } cases[] = {
        {"Echo", "command Echo not found"},
        {"echo ", "command echo  not found"},
        {"throws", "The command throws failed inside Mivo; the details are in Mivo's log."},  // "boom" only on stderr
        {"plugin:capture|start_capture", "Command plugin:capture|start_capture not allowed by ACL"},
    };
    // Names are compared exactly: neither "Echo" nor "echo " is "echo", and the trailing space
    // shows up as the double space in the expected text. No gate was given to this builder, and
    // the plugin: command is still refused as not allowed, before the question of whether it
    // exists.
    for (auto& c : cases) {
        Answer a = answer_of(sim->call("main", c.command));
        EXPECT_EQ(a.kind, Answer::Kind::failure) << c.command;
        EXPECT_EQ(a.failure, c.failure) << c.command;
    }
    // The loop survives a throwing command.
    EXPECT_EQ(answer_of(sim->call("main", "echo")).kind, Answer::Kind::json);
}

TEST_F(ShellApp, CallFromAWindowThatDoesNotExistIsRefused) {
    build_with_windows(std::move(AppBuilder().invoke_handler(echo)), {"main"});
    // echo answers whatever window it is given, so this failure can only come from the App looking
    // up the label itself.
    Answer a = answer_of(sim->call("ghost", "echo"));
    EXPECT_EQ(a.kind, Answer::Kind::failure);
    EXPECT_EQ(a.failure, "the window ghost no longer exists");
}

TEST_F(ShellApp, RawBytesBothWays) {
    bool saw_bytes = false;
    build_with_windows(std::move(AppBuilder().invoke_handler([&](App& app, CommandCall& call) {
                           if (call.command == "take") {
                               // raw_args() is tested before it is dereferenced, so a call that
                               // carries no bytes leaves the flag false.
                               saw_bytes = call.raw_args() && *call.raw_args() == Bytes{9, 8};
                               call.responder.ok(nullptr);
                               return true;
                           }
                           return echo(app, call);
                       })),
                       {"main"});
    Answer a = answer_of(sim->call("main", "blob"));
    ASSERT_EQ(a.kind, Answer::Kind::bytes);
    EXPECT_EQ(a.bytes, (Bytes{0, 1, 255}));
    // The answer's content doesn't matter here, but answer_of still requires that one arrived.
    answer_of(sim->call_bytes("main", "take", {9, 8}));
    EXPECT_TRUE(saw_bytes);
}

// A facility command goes to the application's handler, as every other command does, even where
// the facility's plugin is registered; the gate has checked it first.
TEST_F(ShellApp, FacilityCommandsGoThroughTheGateToTheInvokeHandler) {
    // The test keeps its own pointer to the gate so that it can read afterwards which capabilities
    // were passed on.
    auto gate = std::make_shared<MainOnlyGate>();
    Plugin capture;
    capture.name = "capture";  // sets things up, takes no command
    nlohmann::json seen_scopes;
    auto handler = [&](App& app, CommandCall& call) {
        // Everything except this one name goes on to echo, which returns false for names it
        // doesn't know. That is how the unknown facility commands below end as "not found".
        if (call.command != "plugin:capture|capture_status") return echo(app, call);
        seen_scopes = call.scopes;
        call.responder.ok("from the table");
        return true;
    };
    build_with_windows(std::move(AppBuilder().plugin(capture).command_gate(gate).invoke_handler(handler)),
                       {"main", "pill"});
    Answer ok = answer_of(sim->call("main", "plugin:capture|capture_status"));
    ASSERT_EQ(ok.kind, Answer::Kind::json);
    EXPECT_EQ(ok.value, "from the table");
    EXPECT_EQ(seen_scopes["allow"][0]["url"], "https://*");
    // The wording tells which step refused: "not allowed by ACL" comes from the gate, "not found"
    // from a command that passed the gate and that no handler took.
    EXPECT_EQ(answer_of(sim->call("pill", "plugin:capture|capture_status")).failure,
              "Command plugin:capture|capture_status not allowed by ACL");
    // Allowed by the gate but no such command, or no such facility.
    EXPECT_EQ(answer_of(sim->call("main", "plugin:capture|nothing")).failure, "command plugin:capture|nothing not found");
    // dialog was never registered as a plugin, yet the answer has the same form as for the
    // registered capture: registration plays no part in finding a command.
    EXPECT_EQ(answer_of(sim->call("main", "plugin:dialog|open")).failure, "command plugin:dialog|open not found");
    // The application's own commands are open to every window.
    EXPECT_EQ(answer_of(sim->call("pill", "echo")).kind, Answer::Kind::json);

    // The capability text has to reach the gate unchanged, as the comparison with the recorded
    // string checks.
    ASSERT_TRUE(app->add_capability("{\"identifier\":\"direct-updater\"}"));
    EXPECT_THAT(gate->added, ElementsAre("{\"identifier\":\"direct-updater\"}"));
}

TEST_F(ShellApp, AsyncAnswerFromAnotherThread) {
    std::thread worker;
    build_with_windows(std::move(AppBuilder().invoke_handler([&](App&, CommandCall& call) {
                           // The responder is copied into the thread because the call is gone once
                           // the handler returns. Returning true says the command was taken,
                           // though nothing has been answered yet.
                           worker = std::thread([r = call.responder] {
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               r.ok(42);
                               r.ok(43);  // only the first answer counts
                           });
                           return true;
                       })),
                       {"main"});
    auto id = sim->call("main", "later");
    app->run_pending();
    // run_pending() may return while the worker still sleeps, so the answer is waited for, with a
    // limit that keeps a lost one from hanging the test.
    auto a = sim->wait_answer(id, std::chrono::seconds(10));
    // The join comes before the ASSERT: leaving the test early with a joinable std::thread would
    // end the whole process through std::terminate.
    worker.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 42);
}

TEST_F(ShellApp, ACallDroppedWithoutAnswerFailsInsteadOfHanging) {
    // Taken but neither answered nor kept: no copy of the responder outlives the call, so nobody
    // is left who could answer. The App then has to make the failure itself, or the page would
    // wait for ever.
    build_with_windows(std::move(AppBuilder().invoke_handler([](App&, CommandCall&) { return true; })), {"main"});
    Answer a = answer_of(sim->call("main", "forgotten"));
    EXPECT_EQ(a.kind, Answer::Kind::failure);
    EXPECT_EQ(a.failure, "command forgotten was dropped without an answer");
}

TEST_F(ShellApp, EventsReachTheirWindowsAndNativeListeners) {
    // A page's emit is checked as a plugin:event| command, so this test needs a gate that lets
    // those through from every window.
    build_with_windows(std::move(AppBuilder().command_gate(std::make_shared<MainOnlyGate>())), {"main", "pill", "card-1"});
    std::vector<std::string> heard;
    auto id = app->listen("pill-copy", [&](App&, const nlohmann::json& p) { heard.push_back(p.get<std::string>()); });

    ASSERT_TRUE(app->emit("mivo://tray", "open"));
    ASSERT_TRUE(app->emit_to("pill", "mivo://pill-reset", nullptr));
    sim->page_emit("pill", "pill-copy", "a");                        // to every window and native code
    sim->page_emit("main", "pill-copy", "b", std::string("card-1"));  // to one window only
    app->run_pending();

    // Counting by window: the tray event and "a" go to all three. "pill" also gets pill-reset,
    // which makes three, and "card-1" also gets the "b" addressed to it, which makes three as
    // well.
    EXPECT_EQ(sim->events("main").size(), 2u);  // tray + first pill-copy
    ASSERT_EQ(sim->events("pill").size(), 3u);
    EXPECT_EQ(sim->events("pill")[1].event, "mivo://pill-reset");
    ASSERT_EQ(sim->events("card-1").size(), 3u);
    EXPECT_EQ(sim->events("card-1")[2].payload, "b");
    // "b" had the same event name but was addressed to a single window, so the native listener
    // doesn't hear it.
    EXPECT_THAT(heard, ElementsAre("a"));

    EXPECT_FALSE(app->emit_to("nobody", "x", nullptr));
    // After unlisten the same event from a page must leave the list as it was.
    app->unlisten(id);
    sim->page_emit("pill", "pill-copy", "c");
    app->run_pending();
    EXPECT_THAT(heard, ElementsAre("a"));
}

TEST_F(ShellApp, AnEventsOwnTextReachesThePagesAsItIs) {
    build_with_windows(std::move(AppBuilder().command_gate(std::make_shared<MainOnlyGate>())), {"main", "pill"});
    std::vector<nlohmann::json> heard;
    app->listen("rec", [&](App&, const nlohmann::json& p) { heard.push_back(p); });
    // The key order, the 2.0 and the non-ASCII letter are details that parsing and writing again
    // could change, so they show whether the text is passed through untouched.
    const std::string text = R"({"z":1,"a":[2.0,"é"],"m":null})";
    ASSERT_TRUE(app->emit_text("rec", text));
    ASSERT_TRUE(app->emit_text_to("pill", "rec", R"({"b":1,"a":2})"));
    ASSERT_TRUE(app->emit("rec", nlohmann::json{{"b", 1}, {"a", 2}}));  // a value goes out in key order
    app->run_pending();
    ASSERT_EQ(sim->events("main").size(), 2u);
    EXPECT_EQ(sim->events("main")[0].payload_text, text);
    EXPECT_EQ(sim->events("main")[1].payload_text, R"({"a":2,"b":1})");
    // "pill" gets the broadcast text, the text addressed to it and the emitted value, in that
    // order. "main" gets the first and the last.
    ASSERT_EQ(sim->events("pill").size(), 3u);
    EXPECT_EQ(sim->events("pill")[1].payload_text, R"({"b":1,"a":2})");
    ASSERT_EQ(heard.size(), 2u);  // native listeners hear emit and emit_text, not emit_text_to
    EXPECT_EQ(heard[0]["a"][1], "é");

    // Text that is not exactly one JSON value reaches nobody.
    for (std::string bad : {"", "{\"a\":1", "{\"a\":1} x", "\"\xff\"", "{'a':1}"}) {
        SCOPED_TRACE(bad);
        // In turn: no value at all, an object left open, text after a complete value, a byte that
        // is not valid UTF-8, and single quotes, which JSON doesn't allow.
        EXPECT_FALSE(app->emit_text("rec", bad));
        EXPECT_FALSE(app->emit_text_to("main", "rec", bad));
    }
    // The text 1 is valid JSON, so the error here is about the label alone.
    EXPECT_EQ(app->emit_text_to("nobody", "rec", "1").error(), "no window is labelled nobody");
    // Listeners run on the loop, so the counts below prove something only after the queue has been
    // run once more.
    app->run_pending();
    EXPECT_EQ(sim->events("main").size(), 2u);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ShellApp, PageEmitRefusedByTheGateReachesNobody) {
    class NoEvents : public MainOnlyGate {
        Result<nlohmann::json> check(std::string_view w, std::string_view c) override {
            if (c.starts_with("plugin:event|")) return fail("Command " + std::string(c) + " not allowed by ACL");
            // The base class would let plugin:event| through for "pill", so the refusal under test
            // comes from the override alone. The override is private in this class, but the App
            // reaches it by virtual call through CommandGate.
            return MainOnlyGate::check(w, c);
        }
    };
    build_with_windows(std::move(AppBuilder().command_gate(std::make_shared<NoEvents>())), {"main", "pill"});
    int heard = 0;
    app->listen("x", [&](App&, const nlohmann::json&) { ++heard; });
    sim->page_emit("pill", "x", 1);
    app->run_pending();
    EXPECT_TRUE(sim->events("main").empty());
    EXPECT_EQ(heard, 0);
}

TEST_F(ShellApp, WindowOperationsAndTheirEvents) {
    std::vector<std::string> seen;
    build_with_windows(std::move(AppBuilder().on_window_event([&](App&, const Window& w, WindowEvent& e) {
                           switch (e.kind) {
                               case WindowEventKind::focused: seen.push_back(w.label() + (e.focused ? ":focus" : ":blur")); break;
                               case WindowEventKind::moved: seen.push_back(w.label() + ":moved"); break;
                               case WindowEventKind::resized: seen.push_back(w.label() + ":resized"); break;
                               case WindowEventKind::close_requested: seen.push_back(w.label() + ":close?"); break;
                               case WindowEventKind::destroyed: seen.push_back(w.label() + ":destroyed"); break;
                           }
                       })),
                       {"main"});
    // Whatever building the window queued is delivered and thrown away, so that seen holds just
    // the events of the operations below.
    app->run_pending();
    seen.clear();
    auto main = app->window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->hide());
    EXPECT_EQ(main->is_visible().value(), false);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->focus());
    EXPECT_EQ(main->is_focused().value(), true);
    ASSERT_TRUE(main->minimize());
    EXPECT_EQ(main->is_minimized().value(), true);
    ASSERT_TRUE(main->unminimize());
    EXPECT_FALSE(main->is_maximized().value());
    ASSERT_TRUE(main->maximize());
    EXPECT_TRUE(main->is_maximized().value());
    ASSERT_TRUE(main->unmaximize());
    ASSERT_TRUE(main->set_fullscreen(true));
    EXPECT_TRUE(main->is_fullscreen().value());
    ASSERT_TRUE(main->set_fullscreen(false));
    EXPECT_FALSE(main->is_fullscreen().value());
    // Leaving full screen must not bring back the maximized state, which was undone before full
    // screen was entered.
    EXPECT_FALSE(main->is_maximized().value());
    ASSERT_TRUE(main->set_position({-100, 20}));
    ASSERT_TRUE(main->set_position({-100, 20}));  // no change, no event
    ASSERT_TRUE(main->set_size({300, 200}));
    EXPECT_EQ(main->position().value(), (PhysicalPosition{-100, 20}));
    EXPECT_EQ(main->size().value(), (PhysicalSize{300, 200}));
    app->run_pending();
    // Matched to the calls: a blur for hiding, a focus once the window is shown and focused, a
    // blur for minimizing, then one move and one resize. Maximizing, full screen and the repeated
    // set_position add nothing.
    EXPECT_THAT(seen, ElementsAre("main:blur", "main:focus", "main:blur", "main:moved", "main:resized"));
}

TEST_F(ShellApp, CloseRequestCanBeRefusedOtherwiseTheWindowIsDestroyed) {
    // The event comes by non-const reference because prevent_close() marks it for the App to read
    // after the handler. Only "main" is kept this way; "card-1" is closed without objection and so
    // goes away.
    build_with_windows(std::move(AppBuilder().on_window_event([](App&, const Window& w, WindowEvent& e) {
                           if (e.kind == WindowEventKind::close_requested && w.label() == "main") {
                               e.prevent_close();
                               (void)w.hide();
                           }
                       })),
                       {"main", "card-1"});
    sim->user_close("main");
    ASSERT_TRUE(app->window("card-1")->close());
    app->run_pending();
    ASSERT_TRUE(app->window("main"));
    EXPECT_FALSE(app->window("main")->is_visible().value());
    EXPECT_FALSE(app->window("card-1"));
    // A Window can be made for a label whose window is gone. The operations look the label up when
    // called and report the missing window as an error.
    Window stale(*app, "card-1");
    EXPECT_EQ(stale.show().error(), "the window card-1 no longer exists");
    EXPECT_FALSE(stale.is_visible());
    EXPECT_THAT(app->window_labels(), ElementsAre("main"));
}

TEST_F(ShellApp, BuildWindowRefusesBadAndTakenLabelsAndBuildFailures) {
    build(AppBuilder());
    EXPECT_TRUE(app->build_window(win("helper-a")));
    // A label in use is refused, as are an empty one and ones holding a space or characters such
    // as ? and =.
    EXPECT_FALSE(app->build_window(win("helper-a")));
    EXPECT_FALSE(app->build_window(win("")));
    EXPECT_FALSE(app->build_window(win("a b")));
    EXPECT_FALSE(app->build_window(win("a?window=main")));
    sim->fail_next_builds(1);
    auto r = app->build_window(win("pill"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window would not build");
    // The failed attempt must not leave its label taken, so the same label builds on the next try.
    EXPECT_TRUE(app->build_window(win("pill")));
}

TEST_F(ShellApp, WindowsTakeTheScaleOfTheirMonitor) {
    sim->set_monitors({Monitor{"left", {-1920, 0}, {1920, 1080}, {-1920, 0}, {1920, 1040}, 1.0},
                       Monitor{"main", {0, 0}, {2880, 1620}, {0, 0}, {2880, 1560}, 1.5}});
    build(AppBuilder());
    WindowConfig c = win("pill");
    // Size and place are given in logical units and come back in physical ones. On the monitor
    // with scale 1.5, 44 by 8 becomes 66 by 12, and (860, 986) becomes (1290, 1479).
    c.inner_size = LogicalSize{44, 8};
    c.position = LogicalPosition{860, 986};
    auto w = app->build_window(c);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->scale_factor().value(), 1.5);
    EXPECT_EQ(w->size().value(), (PhysicalSize{66, 12}));
    EXPECT_EQ(w->position().value(), (PhysicalPosition{1290, 1479}));
    // The primary monitor is "left", the first in the list, and not the one at the origin (0, 0).
    EXPECT_EQ(app->primary_monitor()->name, "left");
    EXPECT_EQ(app->monitor_from_point({-5, 10})->name, "left");
    EXPECT_EQ(app->monitor_from_point({5, 10})->name, "main");
    // y 5000 lies below both monitors, which end at 1080 and 1620, so no monitor is found.
    EXPECT_FALSE(app->monitor_from_point({5, 5000}));
    // The simulated backend has no cursor position until a test sets one.
    EXPECT_FALSE(app->cursor_position());
    sim->set_cursor(PhysicalPosition{3, 4});
    EXPECT_EQ(app->cursor_position()->y, 4);
}

TEST_F(ShellApp, PointerOverReadsTheCursorWithTheWindowsPlaceAndScale) {
    sim->set_monitors({Monitor{"main", {0, 0}, {2880, 1620}, {0, 0}, {2880, 1560}, 1.5}});
    build(AppBuilder());
    WindowConfig c = win("pill");
    c.inner_size = LogicalSize{44, 8};
    c.position = LogicalPosition{860, 986};
    auto w = app->build_window(c);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->pointer_over()) << "no pointer to read";

    sim->set_cursor(PhysicalPosition{1300, 1485});
    // Moved and resized after it was built, so that the reading must use the window's present
    // place and not the one from its configuration.
    ASSERT_TRUE(w->set_position(PhysicalPosition{1200, 1400}));
    ASSERT_TRUE(w->set_size(PhysicalSize{90, 30}));
    auto got = w->pointer_over();
    ASSERT_TRUE(got) << got.error();
    // The cursor comes back in screen coordinates, not relative to the window. It is 100 right of
    // and 85 below the origin, outside the 90 by 30 window, and the reading still succeeds:
    // judging whether the pointer is over the window is left to the caller.
    EXPECT_EQ(got->cursor, (PhysicalPosition{1300, 1485}));
    EXPECT_EQ(got->origin, (PhysicalPosition{1200, 1400}));
    EXPECT_EQ(got->size, (PhysicalSize{90, 30}));
    EXPECT_EQ(got->scale_factor, 1.5);

    ASSERT_TRUE(w->destroy());
    // Asked of the backend directly, by label, to see its own error for a destroyed window; the
    // error must at least name that window.
    auto gone = app->backend().pointer_over("pill");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("pill"), std::string::npos) << gone.error();
}

TEST_F(ShellApp, PluginNamesAreChecked) {
    // The name stands between ":" and "|" in commands like plugin:capture|start_capture, so a name
    // holding either sign would make them ambiguous. "core" is refused as well.
    for (std::string bad : {"", "core", "a:b", "a|b"}) {
        Plugin p;
        p.name = bad;
        EXPECT_FALSE(AppBuilder().plugin(p).build(std::make_shared<SimBackend>())) << bad;
    }
    Plugin p;
    p.name = "flavour";
    // The same name twice fails the build. The next line builds with it once, which shows that the
    // name itself was acceptable.
    EXPECT_FALSE(AppBuilder().plugin(p).plugin(p).build(std::make_shared<SimBackend>()));
    EXPECT_TRUE(AppBuilder().plugin(p).build(std::make_shared<SimBackend>()));
}

TEST_F(ShellApp, PluginsStartInOrderAndTheirScriptsRunFirst) {
    std::vector<std::string> order;
    auto plugin = [&](std::string name, std::string script) {
        Plugin p;
        p.name = name;
        p.init_script = script;
        // name is captured by copy because it is a parameter of the outer lambda and ends when
        // that returns, while setup runs later, during the build. order lives in the test and may
        // be captured by reference.
        p.setup = [&order, name](App&) {
            order.push_back(name);
            return Status{};
        };
        return p;
    };
    WindowConfig main = win("main");
    main.init_scripts = {"window.own = 1;"};
    AppBuilder b;
    b.plugin(plugin("single-instance", "")).plugin(plugin("mivodevice", "window.__MIVO_DEVICE__ = {};"));
    b.plugin(plugin("flavour", "flavour();")).global_script("shell();").global_script("dialog();");
    b.window(main).setup([&](App& app) {
        order.push_back("setup");
        // Asking for the exit in the setup step lets run() return without anything else having to
        // stop it.
        app.exit(0);
        return Status{};
    });
    build(std::move(b));
    // Plugins are set up during build(), in the order they were added; the application's own setup
    // step waits for run().
    EXPECT_THAT(order, ElementsAre("single-instance", "mivodevice", "flavour"));
    EXPECT_FALSE(app->window("main"));  // windows come with the loop
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(order.back(), "setup");
    // The shell's global scripts first, then the plugins', then the window's own.
    EXPECT_THAT(sim->init_scripts("main"),
                ElementsAre("shell();", "dialog();", "window.__MIVO_DEVICE__ = {};", "flavour();", "window.own = 1;"));
}

TEST_F(ShellApp, APluginThatExitsStopsTheStart) {
    bool later_ran = false, setup_ran = false;
    Plugin first;
    first.name = "single-instance";
    first.setup = [](App& app) {
        // An exit asked for during a plugin's setup doesn't fail the build. It skips the later
        // plugins, the windows and the setup step, and run() then returns the code at once.
        app.exit(0);
        return Status{};
    };
    Plugin later;
    later.name = "capture";
    later.setup = [&](App&) {
        later_ran = true;
        return Status{};
    };
    build(std::move(AppBuilder().plugin(first).plugin(later).window(win("main")).setup([&](App&) {
        setup_ran = true;
        return Status{};
    })));
    EXPECT_EQ(app->run(), 0);
    EXPECT_FALSE(later_ran);
    EXPECT_FALSE(setup_ran);
    EXPECT_TRUE(app->window_labels().empty());
    EXPECT_TRUE(sim->stopped());
}

TEST_F(ShellApp, AFailingPluginFailsTheBuild) {
    Plugin p;
    p.name = "capture";
    p.setup = [](App&) -> Status { return fail("no devices"); };
    // Built without the fixture's helper, since that one asserts success. The error has to name
    // the plugin before giving the plugin's own reason.
    auto r = AppBuilder().plugin(p).build(sim);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the plugin capture failed to start: no devices");
}

TEST_F(ShellApp, SetupStepFailureEndsTheRunWith101) {
    build(std::move(AppBuilder().window(win("main")).setup([](App& app) -> Status {
        EXPECT_TRUE(app.window("main"));  // configured windows exist before the setup step
        return fail("the app icon, which is also the tray icon");
    })));
    EXPECT_EQ(app->run(), 101);
}

TEST_F(ShellApp, RunServesTheLoopUntilExitFromAnotherThread) {
    std::atomic<bool> served{false};
    std::thread exiter;
    build(std::move(AppBuilder().window(win("main")).invoke_handler([&](App& app, CommandCall& call) {
        served = true;
        call.responder.ok(nullptr);
        // exit() is called from a thread of its own, so it has to reach a loop that may be waiting
        // for work.
        exiter = std::thread([&app] { app.exit(7); });
        return true;
    })));
    std::thread t([&] {
        // The window is built by run(); call once it exists.
        for (int i = 0; i < 2000 && !app->window("main"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The call comes from the helper thread because run() occupies the test's own thread until
        // the exit.
        sim->call("main", "quit");
    });
    int code = app->run();
    t.join();
    exiter.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(served);
    // Once the loop has ended, a task could no longer run, so it is refused and not silently
    // queued.
    EXPECT_FALSE(app->run_on_main([] {}));
}

TEST_F(ShellApp, RestartRelaunchesWithTheSameArguments) {
    build(std::move(AppBuilder().args({"/opt/mivo/mivo", "mivo:join"}).setup([](App& app) {
        app.restart();
        return Status{};
    })));
    EXPECT_EQ(app->run(), 0);
    // The simulated backend records the relaunch and starts nothing. The recorded arguments
    // include the program's own path as the first.
    ASSERT_EQ(sim->relaunches().size(), 1u);
    EXPECT_THAT(sim->relaunches()[0], ElementsAre("/opt/mivo/mivo", "mivo:join"));
}

TEST_F(ShellApp, ManagedStates) {
    struct Early {
        int held = 3;
    };
    struct Dictate {
        int presses = 0;
    };
    build(std::move(AppBuilder().manage(std::make_shared<Early>())));
    EXPECT_EQ(app->state<Early>().held, 3);
    EXPECT_EQ(app->try_state<Dictate>(), nullptr);
    // States are found by their type, so there is one of each: the first Dictate is accepted and
    // the second refused.
    EXPECT_TRUE(app->manage(std::make_shared<Dictate>()));
    EXPECT_FALSE(app->manage(std::make_shared<Dictate>()));
    EXPECT_EQ(app->state<Dictate>().presses, 0);
}

// A managed state ends with the App even while the builder it was given to lives on, and the App is
// still whole while the state ends (a state's own thread may call it until the state joins it).
TEST_F(ShellApp, ManagedStatesEndWithTheAppWhileItIsWhole) {
    struct Watcher {
        App** app = nullptr;
        std::string* seen = nullptr;
        // The temporary Watcher from which make_shared copies ends while raw is still null, so
        // this check keeps it from calling through a null pointer.
        ~Watcher() {
            if (*app) *seen = (*app)->identifier();
        }
    };
    std::string seen;
    App* raw = nullptr;
    AppBuilder b;
    b.identifier("app.ending.test").manage(std::make_shared<Watcher>(Watcher{&raw, &seen}));
    auto r = b.build(sim);
    ASSERT_TRUE(r) << r.error();
    // raw is set only after the build, so from here on the end of the state can reach the App. The
    // builder b is still alive at the reset, and if it kept a share of the state, seen would stay
    // empty.
    raw = r->get();
    r->reset();
    EXPECT_EQ(seen, "app.ending.test");  // ended with the App, which could still answer
}

TEST_F(ShellApp, EvalReachesTheWindowsPage) {
    build_with_windows(AppBuilder(), {"main"});
    ASSERT_TRUE(app->window("main")->eval("location.reload()"));
    EXPECT_THAT(sim->evals("main"), ElementsAre("location.reload()"));
    EXPECT_FALSE(Window(*app, "pill").eval("x"));
}

namespace {

// A backend with a loop of its own, as a toolkit backend (GTK) has.
class LoopingSim : public SimBackend {
public:
    // Answering true makes run() hand control to run_loop, with drain as the way to run the App's
    // queued tasks.
    bool owns_loop() const override { return true; }
    // Waits until woken or stopped, then drains. A stop that arrives during the wait still gets
    // one last drain before the loop condition is checked again.
    void run_loop(const std::function<void()>& drain) override {
        loop_thread = std::this_thread::get_id();
        std::unique_lock lk(m);
        while (!stopped) {
            cv.wait(lk, [&] { return woken || stopped; });
            // Cleared before the drain and under the lock, so a wake that arrives while tasks run
            // sets it again and causes another round.
            woken = false;
            // Tasks may call wake_loop or stop_loop, which lock the same mutex; holding it through
            // the drain would deadlock.
            lk.unlock();
            drain();
            ++drains;
            lk.lock();
        }
    }
    void wake_loop() override {
        std::lock_guard lk(m);
        woken = true;
        cv.notify_all();
    }
    // stopped is never set back, so a stop that comes before run_loop makes that return without
    // waiting.
    void stop_loop() override {
        std::lock_guard lk(m);
        stopped = true;
        cv.notify_all();
    }
    std::thread::id loop_thread;
    std::atomic<int> drains{0};

private:
    std::mutex m;
    std::condition_variable cv;
    bool woken = false, stopped = false;
};

}  // namespace

TEST(ShellAppOwnLoop, ABackendWithItsOwnLoopRunsTheTasksOnIt) {
    auto sim = std::make_shared<LoopingSim>();
    std::thread::id handled_on;
    std::thread exiter;
    WindowConfig main = win("main");
    auto built = AppBuilder()
                     .window(main)
                     .invoke_handler([&](App& app, CommandCall& call) {
                         handled_on = std::this_thread::get_id();
                         call.responder.ok("done");
                         exiter = std::thread([&app] { app.exit(3); });
                         return true;
                     })
                     .build(sim);
    ASSERT_TRUE(built);
    auto app = std::move(*built);
    std::thread page([&] {
        // run() builds the window, so the page thread polls for it, with a bounded number of
        // tries, before it calls.
        for (int i = 0; i < 5000 && !app->window("main"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto id = sim->call("main", "go");
        EXPECT_TRUE(sim->wait_answer(id, std::chrono::seconds(10)));
    });
    EXPECT_EQ(app->run(), 3);
    page.join();
    exiter.join();
    // run() must run the loop, and with it the handler, on the thread that called it; toolkits
    // commonly require their calls to stay on one thread.
    EXPECT_EQ(handled_on, std::this_thread::get_id());
    EXPECT_EQ(sim->loop_thread, std::this_thread::get_id());
    EXPECT_GE(sim->drains, 1);

    // An exit before the loop starts: the loop returns at once.
    auto sim2 = std::make_shared<LoopingSim>();
    auto app2 = AppBuilder().setup([](App& a) {
                                a.exit(4);
                                return Status{};
                            })
                    .build(sim2);
    ASSERT_TRUE(app2);
    EXPECT_EQ((*app2)->run(), 4);
}

TEST_F(ShellApp, NativeEmitsReachNativeListenersOnTheLoop) {
    build_with_windows(AppBuilder(), {"main"});
    std::vector<nlohmann::json> heard;
    app->listen("mivo://check-updates", [&](App&, const nlohmann::json& p) { heard.push_back(p); });
    ASSERT_TRUE(app->emit("mivo://check-updates", ""));
    EXPECT_TRUE(heard.empty());  // listeners run on the event loop
    app->run_pending();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "");
    EXPECT_EQ(sim->events("main").at(0).event, "mivo://check-updates");
}

TEST_F(ShellApp, CleanupBeforeExitHidesEveryWindowAndStopsTheBackend) {
    build_with_windows(AppBuilder(), {"main", "pill"});
    app->cleanup_before_exit();
    // The windows are hidden, not destroyed, so they can still be found by label afterwards.
    EXPECT_FALSE(app->window("main")->is_visible().value());
    EXPECT_FALSE(app->window("pill")->is_visible().value());
    EXPECT_TRUE(sim->stopped());
}
