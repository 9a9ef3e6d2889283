// The command table put together from lists: names as the pages call them, lists that clash, aliases,
// and the registry's bodies by those names.
#include <gtest/gtest.h>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/command_table.hpp"
#include "platform/shell/sim/sim_backend.hpp"

namespace mivo::shell {
namespace {

CommandList plain() {
    return {"plain", {}, {{"ping", {arg::text("to")}, Route::sync}, {"pong", {}, Route::sync, "ping"}}};
}

CommandList facility() {
    return {"gadget", "gadget", {{"ping", {arg::text("to")}, Route::task}, {"spin", {}, Route::task_no_args}}};
}

TEST(CommandTableLists, AFacilitysCommandsAreCalledByTheirPluginNames) {
    auto table = table_of({plain(), facility()});
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_NE((*table)->find("plugin:gadget|ping"), nullptr);
    EXPECT_EQ((*table)->find("plugin:gadget|ping")->subsystem, "gadget");
    EXPECT_EQ((*table)->find("plugin:gadget|ping")->spec.name, "ping");
    EXPECT_EQ((*table)->find("ping")->subsystem, "plain");
    EXPECT_EQ((*table)->find("spin"), nullptr);
    EXPECT_EQ((*table)->find("plugin:gadget|spin "), nullptr);
    ASSERT_EQ((*table)->commands().size(), 4u);
    EXPECT_EQ((*table)->commands()[3].key, "plugin:gadget|spin");

    // A facility command's argument failures name it as its body does, without the plugin's prefix.
    auto read = read_args((*table)->find("plugin:gadget|ping")->spec, "main", json::CallArgs());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "invalid args `to` for command `ping`: command ping missing required key to");
}

TEST(CommandTableLists, ListsThatClashAreRefusedWhole) {
    struct Case {
        const char* what;
        std::vector<CommandList> lists;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"one name in two lists",
         {plain(), {"other", {}, {{"fresh", {}, Route::sync}, {"ping", {}, Route::sync}}}},
         "the command ping is declared twice"},
        {"one name twice in a list", {{"twice", {}, {{"a", {}, Route::sync}, {"a", {}, Route::task}}}},
         "the command a is declared twice"},
        {"an alias of another list", {plain(), {"other", {}, {{"peng", {}, Route::sync, "ping"}}}},
         "the alias peng names no command before it in its list"},
        {"an alias before its first name", {{"late", {}, {{"b", {}, Route::sync, "a"}, {"a", {}, Route::sync}}}},
         "the alias b names no command before it in its list"},
        {"no subsystem", {{"", {}, {{"a", {}, Route::sync}}}}, "a list of commands names no subsystem"},
    };
    for (const auto& c : cases) {
        auto table = table_of(c.lists);
        ASSERT_FALSE(table.has_value()) << c.what;
        EXPECT_EQ(table.error(), c.failure) << c.what;
    }
    // Nothing of a refused list is added.
    CommandTable table;
    ASSERT_TRUE(table.add(plain()).has_value());
    EXPECT_FALSE(table.add({"other", {}, {{"fresh", {}, Route::sync}, {"ping", {}, Route::sync}}}).has_value());
    EXPECT_EQ(table.find("fresh"), nullptr);
    EXPECT_EQ(table.commands().size(), 2u);
}

TEST(CommandTableLists, TheRegistryTakesBodiesByTheNamesThePagesCall) {
    auto table = table_of({plain(), facility()});
    ASSERT_TRUE(table.has_value());
    CommandRegistry registry(*table);
    auto body = [](App&, const Args&, const Responder& r) { r.ok(nullptr); };
    EXPECT_EQ(registry.add("spin", body).error(), "no command spin in the table");
    ASSERT_TRUE(registry.add("plugin:gadget|spin", body, Blocks::yes).has_value());
    EXPECT_TRUE(registry.blocks("plugin:gadget|spin"));
    EXPECT_EQ(registry.add("pong", body).error(), "register ping instead of its alias");
    // The alias follows its first name in its own list, not a namesake of another list.
    ASSERT_TRUE(registry.add("ping", body).has_value());
    EXPECT_NE(registry.body("pong"), nullptr);
    EXPECT_EQ(registry.body("plugin:gadget|ping"), nullptr);
    EXPECT_EQ(registry.missing(), (std::vector<std::string_view>{"plugin:gadget|ping"}));
}

// A layer above puts a wrapped body in place of one registered before: every call of the command
// and of its alias goes through the wrapper to the body it wrapped; a command without a body cannot
// be wrapped.
TEST(CommandTableLists, AWrappedBodyTakesTheCallsOfTheCommandAndItsAlias) {
    auto table = table_of({plain(), facility()});
    ASSERT_TRUE(table.has_value());
    CommandRegistry registry(*table);
    std::vector<std::string> heard;
    ASSERT_TRUE(registry.add("ping", [&](App&, const Args&, const Responder&) { heard.push_back("body"); }).has_value());
    EXPECT_EQ(registry.wrap("plugin:gadget|ping", [](CommandBody b) { return b; }).error(),
              "the command plugin:gadget|ping has no body to wrap");
    ASSERT_TRUE(registry
                    .wrap("ping",
                          [&](CommandBody inner) -> CommandBody {
                              return [&, inner](App& app, const Args& args, const Responder& r) {
                                  heard.push_back("wrapper");
                                  inner(app, args, r);
                              };
                          })
                    .has_value());
    auto app = AppBuilder().build(std::make_shared<SimBackend>());
    ASSERT_TRUE(app.has_value()) << app.error();
    for (const char* name : {"ping", "pong"}) {
        ASSERT_NE(registry.body(name), nullptr) << name;
        (*registry.body(name))(**app, Args{}, Responder{});
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"wrapper", "body", "wrapper", "body"}));
}

}  // namespace
}  // namespace mivo::shell
