// The command table and the dispatcher: names, routes, argument reading and failures, raw bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "core/records/ticket.hpp"
#include "dictation/triggers/commands.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using testing::SimApp;

// Follows a command from its name to its one answer. The table gives each name a route and its
// argument kinds; the dispatcher looks the name up, reads the arguments and only then runs the
// body, on the calling thread, a command worker or the blocking pool. Most tests build a SimApp,
// some with bodies registered while it is set up, and compare the answer or what the body
// recorded. Others use the table, read_args or the registry without an app. Bodies that run on
// other threads share their findings with the test through shared pointers.
TEST(CommandTable, EightySixCommandsTwoAliasesAndTheirRoutes) {
    std::map<shell::Route, int> routes;
    int aliases = 0;
    std::set<std::string_view> names;
    const auto table = command_table();
    for (const auto& command : table->commands()) {
        // Facility commands are left out of every count below.
        if (!command.facility.empty()) continue;  // the capture's, called as "plugin:capture|<name>"
        const shell::CommandSpec& c = command.spec;
        // insert reports false for a name that is already there, so a duplicate fails here.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 7u) << c.name;
        EXPECT_LE(c.name.size(), 23u) << c.name;
        if (!c.alias_of.empty()) {
            // An alias counts as a name but not towards a route, or its command would be counted
            // twice.
            ++aliases;
            continue;
        }
        routes[c.route]++;
    }
    // The totals must agree: 90 names less 2 aliases leave 88, which is 39 sync and 49 task
    // commands. Whoever adds a command has to change the name count and its route's count
    // together.
    EXPECT_EQ(names.size(), 90u);
    EXPECT_EQ(aliases, 2);
    EXPECT_EQ(routes[shell::Route::sync], 39);
    EXPECT_EQ(routes[shell::Route::task] + routes[shell::Route::task_no_args], 49);
    // These 7 are part of the 49 above, not added to them.
    EXPECT_EQ(routes[shell::Route::task_no_args], 7);
    // An alias has its own entry in the table, and alias_of holds the first name.
    EXPECT_EQ(table->find("dictation_trusted")->spec.alias_of, "dictate_permitted");
    EXPECT_EQ(table->find("bundle_replaced")->spec.alias_of, "update_blocked");
    EXPECT_EQ(table->find("start_capture"), nullptr);  // a capture plugin command
}

TEST(Dispatcher, UnknownAndUnbuiltNamesAnswerNotFound) {
    SimApp s;
    // Names are compared exactly, so a capital letter or a trailing blank is enough to miss. The
    // answer repeats the name as it was called.
    for (const char* name : {"Show_window", "show_window ", "nothing", "upload_recording", "dictate_arm"}) {
        auto a = s.call("main", name);
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << name;
        EXPECT_EQ(a.failure, std::string("command ") + name + " not found");
    }
}

TEST(Dispatcher, AliasesAndFixedAnswersWhateverThePayload) {
    SimApp s;
    // The value of "on" is text where set_autostart wants a boolean, so the good answers below
    // show that these commands do not read the payload.
    nlohmann::json junk = {{"x", 1}, {"on", "no"}};
    EXPECT_EQ(s.call("pill", "dictate_permitted", junk).kind, shell::Answer::Kind::failure);  // no pill window yet
    s.app->build_window([] { shell::WindowConfig c; c.label = "pill"; return c; }());
    EXPECT_EQ(s.call("pill", "dictate_permitted", junk).value, true);
    EXPECT_EQ(s.call("pill", "dictation_trusted", junk).value, true);
    EXPECT_TRUE(s.call("pill", "update_blocked", junk).value.is_null());
    EXPECT_TRUE(s.call("pill", "bundle_replaced", junk).value.is_null());
    EXPECT_EQ(s.call("pill", "autostart_status").value, "unsupported");
    // Both values get the same answers, so neither command lets `on` decide the outcome here.
    for (bool on : {true, false}) {
        auto a = s.call("main", "set_autostart", {{"on", on}});
        EXPECT_EQ(a.kind, shell::Answer::Kind::failure);
        EXPECT_EQ(a.failure, "unsupported");
        EXPECT_EQ(s.call("main", "dictation_quote", {{"on", on}}).value, false);
    }
    // Argument failures come before the body's own answer.
    auto a = s.call("main", "set_autostart", nlohmann::json::object());
    // With the key missing the failure names `on` and not "unsupported": reading comes first and
    // the body is not reached.
    EXPECT_TRUE(a.failure.starts_with("invalid args `on` for command `set_autostart`: ")) << a.failure;
    SimApp t([](shell::CommandRegistry& r) {
        auto triggers = std::make_shared<dictation::triggers::TriggerSlot>(std::make_shared<dictation::EngineSlot>(),
                                                                           std::make_shared<input::SimInput>(system_clock()));
        EXPECT_TRUE(dictation::triggers::register_trigger_commands(r, triggers).has_value());
    });
    t.call("main", "dictate_choose", {{"on", true}});
    // The result is read from trigger_settings(), which is reached without the app, and not from
    // the answer.
    EXPECT_TRUE(dictation::triggers::trigger_settings().choosing.load());
}

TEST(Dispatcher, RawBytesWhereAKeyWasExpected) {
    SimApp s;
    // A payload of bytes has no keys to look up, so reading stops at `open` and the message says
    // what kind of payload came.
    auto a = s.call_bytes("main", "set_handover", {1, 2, 3});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("invalid args `open` for command `set_handover`: ")) << a.failure;
    EXPECT_NE(a.failure.find("bytes payload"), std::string::npos) << a.failure;
    // Commands without arguments do not look at the payload.
    EXPECT_TRUE(s.call_bytes("main", "update_blocked", {1}).value.is_null());
}

// Bodies registered for commands of later subsystems, to watch the argument reading.
struct Seen {
    // Guards args: bodies may push from worker threads while the test thread reads.
    std::mutex lock;
    std::vector<shell::Args> args;
};

TEST(Dispatcher, ArgumentKindsOrderAndOptionalKeys) {
    auto seen = std::make_shared<Seen>();
    // One recorder serves all eight commands. It copies the arguments under the lock and stores
    // them before it answers, so a call that has returned is already in the list.
    auto record = [seen](shell::App&, const shell::Args& a, const shell::Responder& r) {
        std::lock_guard lk(seen->lock);
        seen->args.push_back(a);
        r.ok(nullptr);
    };
    SimApp s([&](shell::CommandRegistry& reg) {
        for (const char* n : {"dictate_connect", "dictation_deliver", "calendar_authorize", "dictate_triggers",
                              "pill_size", "dictation_set_owner", "schedule_meeting_offers", "wake_clip"})
            ASSERT_TRUE(reg.add(n, record).has_value()) << n;
        // A body belongs to the first name, and the alias reaches it through the table. A bare
        // capture name is refused as well.
        EXPECT_FALSE(reg.add("dictation_trusted", record).has_value());  // register the first name only
        EXPECT_FALSE(reg.add("start_capture", record).has_value());
    });
    // Expects a failure that names both the key and the command, which shows which argument
    // stopped the reading. The ASSERT leaves only this lambda, so the calls after it still run.
    auto fails = [&](const std::string& cmd, nlohmann::json args, const std::string& key) {
        auto a = s.call("main", cmd, std::move(args));
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << cmd;
        EXPECT_TRUE(a.failure.starts_with("invalid args `" + key + "` for command `" + cmd + "`: ")) << a.failure;
    };
    nlohmann::json ticket = {{"engine", "soniox"}, {"key", "k"}};
    // Numeric ids refuse negative and fractional numbers.
    fails("dictate_connect", {{"id", -1}, {"ticket", ticket}, {"fallback", "x"}}, "id");
    fails("dictate_connect", {{"id", 1.5}, {"ticket", ticket}, {"fallback", "x"}}, "id");
    fails("wake_clip", {{"id", -3}}, "id");
    // A bad ticket fails on the ticket, before the missing fallback is read.
    fails("dictate_connect", {{"id", 1}, {"ticket", {{"engine", "soniox"}}}}, "ticket");
    // The ticket is good this time, so reading gets as far as the missing fallback.
    fails("dictate_connect", {{"id", 1}, {"ticket", ticket}}, "fallback");
    fails("dictation_deliver", {{"text", "t"}, {"said", "s"}, {"language", "en"}, {"releasedAt", 2.5}},
          "releasedAt");
    // An optional key may be missing or null, but a value of the wrong type is still refused.
    fails("dictation_deliver", {{"text", "t"}, {"said", "s"}, {"language", "en"}, {"releasedAt", 2}, {"historyId", 7}},
          "historyId");
    // Lists are checked element by element, and one bad element, here -2, refuses the whole
    // argument.
    fails("dictate_triggers", {{"fnOn", true}, {"mice", {1, -2}}, {"shortcuts", {}}}, "mice");
    fails("dictate_triggers", {{"fnOn", true}, {"mice", {1}}, {"shortcuts", {"a", 1}}}, "shortcuts");
    fails("pill_size", {{"width", "1"}, {"height", 2}}, "width");
    // The offer lacks members, and the failure names the argument `offers`, not the member inside
    // it.
    fails("schedule_meeting_offers", {{"offers", {{{"eventId", "e"}}}}}, "offers");
    {
        std::lock_guard lk(seen->lock);
        EXPECT_TRUE(seen->args.empty());  // no body ran
    }
    // Good calls; extra members ignored; optional keys missing or null.
    EXPECT_TRUE(s.call("main", "dictate_connect", {{"id", 18446744073709551615ull}, {"ticket", ticket},
                                                    {"fallback", "x"}, {"extra", 1}})
                    .value.is_null());
    EXPECT_TRUE(s.call("main", "dictation_deliver",
                       {{"text", "t"}, {"said", "s"}, {"language", "en"}, {"releasedAt", 2}, {"historyId", nullptr}})
                    .value.is_null());
    EXPECT_TRUE(s.call("main", "calendar_authorize",
                       {{"apiBase", "https://a"}, {"token", "t"}, {"provider", "p"}, {"want", "w"}})
                    .value.is_null());
    // Sizes are real numbers: 44 and 8.5 are both taken, while the text "1" was refused above.
    EXPECT_TRUE(s.call("main", "pill_size", {{"width", 44}, {"height", 8.5}}).value.is_null());
    EXPECT_TRUE(s.call("main", "dictation_set_owner").value.is_null());
    EXPECT_TRUE(s.call("main", "schedule_meeting_offers",
                       {{"offers", {{{"eventId", "e"}, {"title", "t"}, {"body", "b"}, {"after", -1.5}}}}})
                    .value.is_null());
    // Drain before taking the lock. A body needs the lock to finish, so waiting for bodies while
    // holding it could wait for ever.
    s.pool->drain();
    std::lock_guard lk(seen->lock);
    // One entry for each of the six good calls. The refused ones added nothing.
    ASSERT_EQ(seen->args.size(), 6u);
    // This is 2^64 - 1, the largest value of the type. A double cannot hold it exactly, so an id
    // must not pass through one on its way here.
    EXPECT_EQ(seen->args[0][shell::Arg<std::uint64_t>{"id"}], 18446744073709551615ull);
    EXPECT_EQ(seen->args[0][shell::Arg<records::Ticket>{"ticket"}].engine, "soniox");
    EXPECT_EQ(seen->args[0][shell::Arg<std::string>{"fallback"}], "x");
    using kOptText = shell::Arg<std::optional<std::string>>;
    // The loop checks only the commands it finds. These flags make the test fail if one of the
    // three was never recorded.
    bool deliver = false, calendar = false, pill = false;
    for (auto& a : seen->args) {
        if (a.command == "dictation_deliver") {
            deliver = true;
            // historyId was sent as null and hint below was not sent at all. Both read as no
            // value.
            EXPECT_FALSE(a[kOptText{"historyId"}].has_value());
        }
        if (a.command == "calendar_authorize") {
            calendar = true;
            EXPECT_FALSE(a[kOptText{"hint"}].has_value());
            EXPECT_EQ(a[kOptText{"want"}], std::optional<std::string>("w"));
        }
        if (a.command == "pill_size") {
            pill = true;
            // The arguments also carry the label of the window that made the call.
            EXPECT_EQ(a.window, "main");
            EXPECT_EQ(a[shell::Arg<double>{"height"}], 8.5);
        }
    }
    EXPECT_TRUE(deliver && calendar && pill);
}

// Handlers read their arguments by name: a name the table entry lacks, or a type its kind does not
// read into, is a wiring fault raised at the read, never another argument's value.
TEST(CommandArgs, ReadByNameWhateverTheirPlaceAndRefuseANameOrTypeTheTableLacks) {
    const auto table = command_table();
    const shell::TableCommand* command = table->find("dictation_deliver");
    ASSERT_NE(command, nullptr);
    // The keys are given in another order than the dispatcher tests use, because reading goes by
    // name and not by place.
    auto read = shell::read_args(command->spec, "main",
                                 json::CallArgs(json::Value{{"releasedAt", 2}, {"language", "en"}, {"said", "s"},
                                                            {"text", "t"}}));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ((*read)[shell::Arg<std::string>{"said"}], "s");
    EXPECT_EQ((*read)[shell::Arg<std::string>{"text"}], "t");
    EXPECT_EQ((*read)[shell::Arg<std::uint64_t>{"releasedAt"}], 2u);
    // A name the table has but the call left out reads as no value. Only a name the table lacks
    // throws, as `heard` does next.
    EXPECT_FALSE((*read)[shell::Arg<std::optional<std::string>>{"historyId"}].has_value());
    EXPECT_THROW((void)(*read)[shell::Arg<std::string>{"heard"}], ProgramFault);
    // The entry is a whole number. Asking for it as text throws and does not convert it.
    EXPECT_THROW((void)(*read)[shell::Arg<std::string>{"releasedAt"}], ProgramFault);
    EXPECT_THROW((void)(*read)[shell::Arg<std::string>{""}], ProgramFault);  // the app slot has no name
}

TEST(Dispatcher, TasksRunOffTheCallingThread) {
    auto where = std::make_shared<std::thread::id>();
    SimApp s([&](shell::CommandRegistry& reg) {
        // The thread id is stored before the answer is given, so it can be read as soon as the
        // call returns.
        ASSERT_TRUE(reg.add("notice_status", [where](shell::App&, const shell::Args&, const shell::Responder& r) {
                           *where = std::this_thread::get_id();
                           r.ok(nullptr);
                       }).has_value());
    });
    s.call("main", "notice_status");
    EXPECT_NE(*where, std::this_thread::get_id());
}

// Bodies that block for long (uploads, scans) run on the blocking pool: however many of them are
// held, the command workers stay free for the others.
TEST(Dispatcher, BlockingBodiesLeaveTheCommandWorkersFree) {
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future lets all the held bodies wait on the one promise.
    std::shared_future<void> released = gate->get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    SimApp s([&](shell::CommandRegistry& reg) {
        ASSERT_TRUE(reg.add("notice_status",
                            [released, held](shell::App&, const shell::Args&, const shell::Responder& r) {
                                // Counted before the wait, so the test can tell that a body has
                                // started although it cannot finish yet.
                                ++*held;
                                released.wait();
                                r.ok(nullptr);
                            },
                            shell::Blocks::yes)
                        .has_value());
        // Registered without Blocks::yes, so this one needs a free command worker.
        ASSERT_TRUE(reg.add("permissions_read", [](shell::App&, const shell::Args&, const shell::Responder& r) {
                           r.ok(true);
                       }).has_value());
    });
    // More held bodies than the fixture's command workers (2).
    std::vector<std::uint64_t> ids;
    // Calls through sim return an id at once. s.call waits for the answer, which these bodies give
    // only after the gate opens.
    for (int i = 0; i < 5; ++i) ids.push_back(s.sim->call("main", "notice_status", nlohmann::json::object()));
    s.app->run_pending();
    // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as all five bodies have
    // started.
    for (int i = 0; i < 500 && held->load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held->load(), 5) << "a blocking body waited for a free worker";

    auto quick = s.call("main", "permissions_read");
    ASSERT_EQ(quick.kind, shell::Answer::Kind::json);
    EXPECT_EQ(quick.value, true);
    // All five are still held, so the quick answer came beside them and not after their release.
    EXPECT_EQ(held->load(), 5);

    // The gate has to open before the answers are waited for. Setting it once releases all five.
    gate->set_value();
    for (auto id : ids) EXPECT_TRUE(s.sim->wait_answer(id, std::chrono::seconds(10)).has_value());
}

TEST(CommandRegistry, ACommandAnsweredOnTheCallingThreadCannotBlock) {
    // The rule is enforced at registration, so the registry and the table are enough and no app is
    // needed.
    shell::CommandRegistry reg(command_table());
    auto body = [](shell::App&, const shell::Args&, const shell::Responder& r) { r.ok(nullptr); };
    auto refused = reg.add("wake_status", body, shell::Blocks::yes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the command wake_status is answered on the calling thread and cannot block");
    // A refused add leaves no trace: the command is not marked as blocking.
    EXPECT_FALSE(reg.blocks("wake_status"));
    ASSERT_TRUE(reg.add("notice_status", body, shell::Blocks::yes).has_value());
    EXPECT_TRUE(reg.blocks("notice_status"));
    // Without the third argument a body counts as one that does not block.
    ASSERT_TRUE(reg.add("permissions_read", body).has_value());
    EXPECT_FALSE(reg.blocks("permissions_read"));
}

// A body that throws answers once, with a sentence that names the command; the exception's text goes
// to standard error only.
TEST(Dispatcher, ABodyThatThrowsAnswersASentenceAndLogsTheExceptionsText) {
    struct Case {
        const char* command;
        shell::Blocks blocks;
        bool standard;  // a std::exception, or something else
    } cases[] = {
        {"wake_status", shell::Blocks::no, true},     // answered on the calling thread
        {"notice_status", shell::Blocks::no, true},   // on the command pool
        {"notice_status", shell::Blocks::yes, true},  // on the blocking pool
        {"notice_status", shell::Blocks::no, false},
    };
    for (const auto& c : cases) {
        // A new app for each case, so that notice_status can be registered afresh with other
        // settings.
        SimApp s([&](shell::CommandRegistry& reg) {
            ASSERT_TRUE(reg.add(c.command,
                                [standard = c.standard](shell::App&, const shell::Args&, const shell::Responder&) {
                                    if (standard) throw std::runtime_error("planted text 51c9");
                                    // An int has no text to log, so the log line uses a fixed
                                    // phrase for it.
                                    throw 7;
                                },
                                c.blocks)
                            .has_value());
        });
        ::testing::internal::CaptureStderr();
        auto a = s.call("main", c.command);
        // Read as soon as the call returns, so the log line must be written before the answer is
        // sent. It also comes before the ASSERT, which could otherwise leave the test with
        // standard error still captured.
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << c.command;
        // Compared as a whole, so none of the exception's text can slip into the answer.
        EXPECT_EQ(a.failure, std::string("The command ") + c.command + " failed inside Mivo; the details are in Mivo's log.");
        EXPECT_THAT(logged, ::testing::HasSubstr(std::string("the command ") + c.command + " failed: " +
                                                 (c.standard ? "planted text 51c9" : "an exception that is not a std::exception")));
    }
}

TEST(Dispatcher, FacilityCommandsAreCheckedByThePolicyFirst) {
    SimApp s;
    // The window has to exist, so that the refusal below comes from the policy and not from a
    // missing window.
    s.app->build_window([] { shell::WindowConfig c; c.label = "pill"; return c; }());
    auto a = s.call("pill", "plugin:capture|start_capture", {{"payload", nullptr}});
    EXPECT_EQ(a.failure, "Command plugin:capture|start_capture not allowed by ACL");
    // The policy does not govern the application's own commands.
    EXPECT_EQ(s.call("pill", "early_take", {{"event", "e"}}).value, nlohmann::json::array());
}

}  // namespace
}  // namespace mivo::app
