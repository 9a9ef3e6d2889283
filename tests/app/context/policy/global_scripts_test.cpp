// The global API scripts compiled into the context: five, in the shell's order, each a wrapper of the
// commands the permission catalogue names for its facility.
#include "app/context/policy/global_scripts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/context/policy/permission_catalogue.hpp"

namespace mivo::context {
namespace {

TEST(GlobalScripts, FiveInTheShellsOrderEachAddingItsName) {
    const auto& s = global_api_scripts();
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"shell", "__MIVO__"}, {"dialog", "\"dialog\""}, {"opener", "\"opener\""}, {"updater", "\"updater\""},
        {"window_state", "\"windowState\""}};
    ASSERT_EQ(s.size(), std::size(expected));
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].name, expected[i].first);
        EXPECT_NE(s[i].text.find(expected[i].second), std::string_view::npos) << s[i].name;
        // A whole script, not a module: it runs as a classic script before the page's own.
        EXPECT_TRUE(s[i].text.starts_with("(function(){")) << s[i].name;
        EXPECT_EQ(s[i].text.find("import "), std::string_view::npos) << s[i].name;
    }
}

TEST(GlobalScripts, EveryCatalogueCommandOfAWrappedFacilityHasItsWrapper) {
    const auto& s = global_api_scripts();
    auto cat = make_permission_catalogue();
    // The shell's object lists the core facilities' commands by name and prefixes them at run time;
    // the four additions name their commands whole.
    const std::pair<std::string_view, std::size_t> wrapped[] = {
        {"core:app", 0}, {"core:image", 0}, {"core:menu", 0}, {"core:path", 0}, {"core:resources", 0},
        {"core:tray", 0}, {"core:webview", 0}, {"core:window", 0},
        {"dialog", 1},   {"opener", 2},     {"updater", 3},   {"window-state", 4}};
    for (auto [facility, index] : wrapped) {
        const auto& manifest = cat.at(std::string(facility));
        std::size_t commands = 0;
        for (const auto& [id, permission] : manifest.permissions) {
            for (const auto& c : permission.allow) {
                ++commands;
                std::string wanted = index == 0 ? "\"" + c + "\"" : command_key(facility, c);
                EXPECT_NE(s[index].text.find(wanted), std::string_view::npos) << facility << " " << c;
            }
        }
        EXPECT_GT(commands, 0u) << facility;
    }
}

}  // namespace
}  // namespace mivo::context
