// The choice of the shell backend from MIVO_SHELL and the display.
#include <gtest/gtest.h>

#include "platform/shell/shell_choice.hpp"

using namespace mivo::shell;

// The first three columns go into the choice: the variable, whether there is a display, whether
// GTK was built in. The last two are the expected backend and whether a note comes with it. An
// empty variable behaves like an unset one and brings no note. An unknown name such as qt falls
// back to the choice by display and is noted even when that still ends at gtk.
TEST(ShellChoice, TableOfCases) {
    struct Case {
        std::optional<std::string_view> env;
        bool display, gtk_built;
        ShellKind kind;
        bool note;
    } cases[] = {
        {std::nullopt, false, false, ShellKind::browser, false},
        {std::nullopt, true, true, ShellKind::gtk, false},
        {std::nullopt, true, false, ShellKind::browser, true},  // no GTK in this build
        {"browser", true, true, ShellKind::browser, false},
        {"gtk", true, true, ShellKind::gtk, false},
        {"gtk", false, true, ShellKind::browser, true},
        {"gtk", true, false, ShellKind::browser, true},
        {"", false, true, ShellKind::browser, false},
        {"qt", true, true, ShellKind::gtk, true},
        {"qt", false, true, ShellKind::browser, true},
    };
    for (auto& c : cases) {
        auto got = choose_shell(c.env, c.display, c.gtk_built);
        EXPECT_EQ(got.kind, c.kind) << c.env.value_or("<unset>") << " display=" << c.display;
        EXPECT_EQ(got.note.has_value(), c.note) << c.env.value_or("<unset>") << " display=" << c.display;
    }
}

// Unset, empty and 0 all give port 0. 65535 is the largest value a uint16_t holds, so 65536 must
// be refused and not wrap round to 0.
TEST(ShellChoice, BrowserPortFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> port;
    } cases[] = {{nullptr, 0}, {"", 0}, {"8123", 8123}, {"0", 0}, {"65535", 65535},
                 {"65536", std::nullopt}, {"-1", std::nullopt}, {"80x", std::nullopt}, {" 80", std::nullopt}};
    for (auto& c : cases) {
        if (c.value) ::setenv("MIVO_BROWSER_PORT", c.value, 1);
        else ::unsetenv("MIVO_BROWSER_PORT");
        auto got = browser_port_from_env();
        EXPECT_EQ(got.has_value(), c.port.has_value()) << (c.value ? c.value : "<unset>");
        if (got && c.port) {
            EXPECT_EQ(*got, *c.port);
        }
    }
    ::unsetenv("MIVO_BROWSER_PORT");
}
