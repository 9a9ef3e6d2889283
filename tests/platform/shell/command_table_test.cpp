// The command table put together from lists: names as the pages call them, lists that clash, aliases,
// and the registry's bodies by those names.
#include <gtest/gtest.h>

#include "platform/shell/command_table.hpp"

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

}  // namespace
}  // namespace mivo::shell
