// The choice of the shell backend from MIVO_SHELL and the display.
#include <gtest/gtest.h>

#include "app/shell_choice.hpp"

using namespace mivo::app;

// Two tables for the choices read from the environment: which shell runs, and which port the
// browser shell listens on. Each row passes the value in as an argument, so the real environment
// is not touched, and gives the expected choice with its note. A value that cannot be used does
// not fail: the choice falls back and the note says so.
TEST(ShellChoice, TableOfCases) {
    // The possible endings of a note about a refused value. They name the shell that really runs,
    // and the last one also says that a missing display decided it.
    const std::string gtk = "the GTK shell", browser = "the browser shell", headless = "the browser shell, as no display answers";
    struct Case {
        // Unset and empty differ: nullopt falls back silently, while an empty string gets a note.
        std::optional<std::string_view> env;
        // The GTK shell needs both to be true. With "gtk" asked for and one of them false, the
        // browser shell runs and the note names the one that is missing.
        bool display, gtk_built;
        ShellKind kind;
        std::optional<std::string> note;
    } cases[] = {
        {std::nullopt, false, false, ShellKind::browser, std::nullopt},
        {std::nullopt, true, true, ShellKind::gtk, std::nullopt},
        {std::nullopt, true, false, ShellKind::browser, "the GTK shell is not part of this build; using the browser shell"},
        {"browser", true, true, ShellKind::browser, std::nullopt},
        {"gtk", true, true, ShellKind::gtk, std::nullopt},
        {"gtk", false, true, ShellKind::browser, "no display is available for the GTK shell; using the browser shell"},
        {"gtk", true, false, ShellKind::browser, "the GTK shell is not part of this build; using the browser shell"},
        // A value a person can get wrong: said, with the shell that runs instead.
        {"", false, true, ShellKind::browser, "MIVO_SHELL is set but empty; using " + headless},
        {"", true, true, ShellKind::gtk, "MIVO_SHELL is set but empty; using " + gtk},
        // The line names the value it refused.
        {"qt", true, true, ShellKind::gtk, "MIVO_SHELL is \"qt\", which is neither gtk nor browser; using " + gtk},
        {"qt", false, true, ShellKind::browser, "MIVO_SHELL is \"qt\", which is neither gtk nor browser; using " + headless},
        {"GTK", true, false, ShellKind::browser, "MIVO_SHELL is \"GTK\", which is neither gtk nor browser; using " + browser},
        {" browser", true, true, ShellKind::gtk, "MIVO_SHELL is \" browser\", which is neither gtk nor browser; using " + gtk},
    };
    for (auto& c : cases) {
        auto got = choose_shell(c.env, c.display, c.gtk_built);
        EXPECT_EQ(got.kind, c.kind) << c.env.value_or("<unset>") << " display=" << c.display;
        EXPECT_EQ(got.note, c.note) << c.env.value_or("<unset>") << " display=" << c.display;
    }
}

TEST(ShellChoice, BrowserPortFromTheEnvironment) {
    auto wrong = [](std::string said) {
        return "MIVO_BROWSER_PORT is " + said + ", which is not a port number (0 to 65535); listening on a free port instead";
    };
    struct Case {
        // A null pointer stands for an unset variable, as std::getenv returns it.
        const char* value;
        // Port 0 means any free port, so it is a valid request as well as the fall-back. The note
        // alone tells them apart: "0" has none, while "65536", which would wrap to 0 in 16 bits,
        // must come with one. The whole text has to be a number, so "80x" and " 80" are refused
        // too.
        std::uint16_t port;
        std::optional<std::string> note;
    } cases[] = {{nullptr, 0, std::nullopt},
                 {"", 0, "MIVO_BROWSER_PORT is set but empty; listening on a free port"},
                 {"8123", 8123, std::nullopt},
                 {"0", 0, std::nullopt},
                 {"65535", 65535, std::nullopt},
                 {"65536", 0, wrong("\"65536\"")},
                 {"99999999999", 0, wrong("\"99999999999\"")},
                 {"-1", 0, wrong("\"-1\"")},
                 {"80x", 0, wrong("\"80x\"")},
                 {" 80", 0, wrong("\" 80\"")},
                 {"port", 0, wrong("\"port\"")}};
    for (auto& c : cases) {
        auto got = browser_port_choice(c.value);
        // Streaming a null char pointer is undefined, hence the check before the label is printed.
        EXPECT_EQ(got.port, c.port) << (c.value ? c.value : "<unset>");
        EXPECT_EQ(got.note, c.note) << (c.value ? c.value : "<unset>");
    }
}
