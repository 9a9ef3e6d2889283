// Registration of the "mivo:" scheme through a desktop entry and xdg-mime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/url_scheme.hpp"

using namespace mivo::shell;

namespace {

// Checks registration of the mivo: link scheme without touching the real desktop: entries go to a
// temporary folder, and a small script takes the place of xdg-mime and logs its arguments. Tests
// pass a SchemeSetup to register_url_scheme_with, then look at the desktop entry, the script's log
// and the error lines the fixture collects. Two tests call register_url_scheme instead, which
// reads the environment, so they change those variables and put them back. An installed entry that
// already starts this program makes registration write and run nothing.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct UrlScheme : ::testing::Test {
    std::filesystem::path dir;
    std::vector<std::string> lines;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("mivo-scheme-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A stand-in xdg-mime that records its arguments and ends with `status`.
    std::filesystem::path fake_xdg_mime(int status) {
        // The script appends, so the log holds one line per run and does not exist if it never
        // ran. A test that registers more than once must delete it in between.
        auto bin = dir / "bin";
        std::filesystem::create_directories(bin);
        auto p = bin / "xdg-mime";
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "xdg-mime.calls").string() << "\"\nexit " << status
                         << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // The applications folder is not made here, so registration has to create it. Leaving xdg_mime
    // out stands for a desktop without that tool, and registration still succeeds. Collecting
    // error lines lets a test tell a silent failure from a reported one.
    SchemeSetup setup(std::filesystem::path program, std::optional<std::filesystem::path> xdg_mime = std::nullopt) {
        SchemeSetup s;
        s.program = std::move(program);
        s.applications = dir / "share" / "applications";
        s.xdg_mime = std::move(xdg_mime);
        s.error_line = [this](std::string_view l) { lines.emplace_back(l); };
        return s;
    }
};

}  // namespace

TEST(SchemeEntry, ExecQuotesThePathAndPassesTheLinkAsOneArgument) {
    // Two layers of escaping apply: quoting puts a backslash before a quote, dollar, backtick or
    // backslash, then the entry's string value doubles each backslash. So a quote ends up behind
    // two backslashes, and one backslash becomes two, then four. A percent sign is doubled because
    // it starts a field code such as %u, which stays outside the quotes.
    struct Case {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/mivo/mivo", R"(Exec="/opt/mivo/mivo" %u)"},
        {"/home/a b/Mivo App/mivo", R"(Exec="/home/a b/Mivo App/mivo" %u)"},
        {"/x/\"q\"/$HOME/`t`/100%/mivo", R"(Exec="/x/\\"q\\"/\\$HOME/\\`t\\`/100%%/mivo" %u)"},
        {"/x/back\\slash", R"(Exec="/x/back\\\\slash" %u)"},
    };
    for (auto& c : cases) {
        auto text = scheme_entry_text(c.program);
        ASSERT_TRUE(text) << c.program;
        EXPECT_THAT(*text, ::testing::HasSubstr("\n" + c.exec + "\n")) << c.program;
    }
    EXPECT_EQ(*scheme_entry_text("/opt/mivo/mivo"),
              "[Desktop Entry]\nType=Application\nName=Mivo\nIcon=app.mivo.desktop\nExec=\"/opt/mivo/mivo\" %u\n"
              "MimeType=x-scheme-handler/mivo;\nNoDisplay=true\nTerminal=false\n");
    // A line break would end the Exec line in the middle of the path, so no entry text is given.
    EXPECT_FALSE(scheme_entry_text("/opt/mi\nvo"));
}

TEST_F(UrlScheme, WritesTheEntryAndRewritesItForANewPath) {
    ASSERT_TRUE(register_url_scheme_with(setup("/opt/one/mivo")));
    auto entry = dir / "share" / "applications" / "mivo.desktop";
    EXPECT_THAT(read(entry), ::testing::HasSubstr("Exec=\"/opt/one/mivo\" %u\n"));
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(register_url_scheme_with(setup("/opt/two/mivo")));
    EXPECT_THAT(read(entry), ::testing::HasSubstr("Exec=\"/opt/two/mivo\" %u\n"));
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));
    EXPECT_TRUE(lines.empty());
}

TEST_F(UrlScheme, MakesTheEntryTheDefaultHandlerWhenXdgMimeIsThere) {
    ASSERT_TRUE(register_url_scheme_with(setup("/opt/mivo/mivo", fake_xdg_mime(0))));
    EXPECT_EQ(read(dir / "xdg-mime.calls"), "default mivo.desktop x-scheme-handler/mivo\n");
    EXPECT_TRUE(lines.empty());
}

TEST_F(UrlScheme, FailuresWriteOneLineWithTheStatusCode) {
    EXPECT_FALSE(register_url_scheme_with(setup("/opt/mivo/mivo", fake_xdg_mime(3))));
    EXPECT_THAT(lines, ::testing::ElementsAre(
                           "mivo: could not register the mivo: scheme (xdg-mime default mivo.desktop x-scheme-handler/mivo): 3\n"));

    // The entry cannot be written: one line naming it, and xdg-mime is not run.
    lines.clear();
    // Both traces of the first half must go: an old log would look like a new run, and the
    // existing folder would keep the next step from putting a file in its place.
    std::filesystem::remove(dir / "xdg-mime.calls");
    std::filesystem::remove_all(dir / "share");
    std::filesystem::create_directories(dir / "share");
    std::ofstream(dir / "share" / "applications") << "not a folder";
    EXPECT_FALSE(register_url_scheme_with(setup("/opt/mivo/mivo", fake_xdg_mime(0))));
    ASSERT_EQ(lines.size(), 1u);
    auto entry = (dir / "share" / "applications" / "mivo.desktop").string();
    // The code depends on which call meets the file first: making the folder over it gives EEXIST,
    // going through it gives ENOTDIR. Both are accepted.
    EXPECT_TRUE(lines[0] == "mivo: could not register the mivo: scheme (" + entry + "): " + std::to_string(EEXIST) + "\n" ||
                lines[0] == "mivo: could not register the mivo: scheme (" + entry + "): " + std::to_string(ENOTDIR) + "\n")
        << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-mime.calls"));
}

TEST_F(UrlScheme, APathThatCannotBeWrittenRegistersNothingSilently) {
    // The control byte cannot go into an entry, so registration stops before it writes or runs
    // anything. Unlike the failures above, it returns false without a line.
    EXPECT_FALSE(register_url_scheme_with(setup("/opt/bad\x01path", fake_xdg_mime(0))));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "share" / "applications" / "mivo.desktop"));
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-mime.calls"));
}

TEST_F(UrlScheme, ThisProcessRegistersItsOwnProgramUnderXdgDataHome) {
    fake_xdg_mime(0);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The pointer later tells only whether the variable was set, so that it can be unset again;
    // its text is copied now because setenv may invalidate what getenv returned.
    const char* old_data = std::getenv("XDG_DATA_HOME");
    std::string old_data_s = old_data ? old_data : "";
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    // Program path, folder and xdg-mime now come from this process and its environment. The
    // script's folder stands first in PATH, so it wins over a real xdg-mime.
    register_url_scheme();
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_data) ::setenv("XDG_DATA_HOME", old_data_s.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(read(dir / "share" / "applications" / "mivo.desktop"), ::testing::HasSubstr("Exec=\"" + self + "\" %u\n"));
    EXPECT_EQ(read(dir / "xdg-mime.calls"), "default mivo.desktop x-scheme-handler/mivo\n");
}

// An installed program's own desktop entry handles the scheme: such a program writes no entry of
// its own into the person's home, and runs no xdg-mime.
TEST_F(UrlScheme, AnInstalledEntryThatStartsThisProgramTakesThePlaceOfTheHiddenOne) {
    // Both programs are executable files named mivo, so an entry can be matched only by where its
    // Exec leads, not by the file name. Only the first one's folder is on path_env.
    auto program = dir / "usr" / "bin" / "mivo";
    auto other = dir / "opt" / "mivo";
    for (const auto& p : {program, other}) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    // The missing /nowhere comes first, so the search has to go on past it before a bare mivo
    // resolves to usr/bin/mivo under dir.
    const std::string path_env = "/nowhere:" + program.parent_path().string();
    struct Case {
        const char* what;
        std::string entry;  // empty: no installed entry
        bool installed;
    };
    const std::string scheme = "MimeType=x-scheme-handler/mivo;\n";
    // The last case must have an entry: the step after the loop overwrites the file in the folder
    // that case leaves behind.
    const Case cases[] = {
        {"no installed entry", "", false},
        {"Exec names the program through PATH", "[Desktop Entry]\nExec=mivo %u\n" + scheme, true},
        {"Exec names the program by its full path", "[Desktop Entry]\nExec=" + program.string() + " %u\n" + scheme, true},
        {"Exec quotes the full path", "[Desktop Entry]\nExec=\"" + program.string() + "\" %u\n" + scheme, true},
        {"Exec names another program", "[Desktop Entry]\nExec=" + other.string() + " %u\n" + scheme, false},
        {"Exec names a program PATH does not find", "[Desktop Entry]\nExec=mivo-other %u\n" + scheme, false},
        {"the entry does not handle the scheme", "[Desktop Entry]\nExec=mivo %u\nMimeType=text/plain;\n", false},
        {"the scheme among other types", "[Desktop Entry]\nExec=mivo %u\nMimeType=text/plain;x-scheme-handler/mivo;\n", true},
        {"the keys in another group only", "[Desktop Action x]\nExec=mivo %u\n" + scheme, false},
    };
    for (const auto& c : cases) {
        // Each case starts without the system entry, the person's entry and the log, since a
        // leftover from the case before would decide the checks below.
        auto system = dir / "system-share";
        std::filesystem::remove_all(system);
        std::filesystem::remove_all(dir / "share");
        std::filesystem::remove(dir / "xdg-mime.calls");
        if (!c.entry.empty()) {
            std::filesystem::create_directories(system / "applications");
            std::ofstream(system / "applications" / "app.mivo.desktop.desktop") << c.entry;
        }
        // The decision is checked alone, then through registration. For a bare mivo it is true, so
        // registration succeeds with no entry and no log; for the other program it is false, and
        // both appear.
        EXPECT_EQ(installed_entry_handles_scheme(program, {dir / "empty", system}, path_env), c.installed) << c.what;

        auto s = setup(program, fake_xdg_mime(0));
        s.data_dirs = {dir / "empty", system};
        s.path_env = path_env;
        EXPECT_TRUE(register_url_scheme_with(s)) << c.what;
        EXPECT_EQ(std::filesystem::exists(dir / "share" / "applications" / "mivo.desktop"), !c.installed) << c.what;
        EXPECT_EQ(std::filesystem::exists(dir / "xdg-mime.calls"), !c.installed) << c.what;
    }
    // An entry of the same name in an earlier folder (the person's own) hides the system's.
    std::ofstream(dir / "system-share" / "applications" / "app.mivo.desktop.desktop") << "[Desktop Entry]\nExec=mivo %u\n"
                                                                                   << scheme;
    auto own = dir / "own-share";
    std::filesystem::create_directories(own / "applications");
    std::ofstream(own / "applications" / "app.mivo.desktop.desktop") << "[Desktop Entry]\nExec=" << other.string()
                                                                     << " %u\n" << scheme;
    // The first folder that holds the name decides, with no search for a later match: own first
    // finds the other program and gives false, the system folder first finds this one and gives
    // true.
    EXPECT_FALSE(installed_entry_handles_scheme(program, {own, dir / "system-share"}, path_env));
    EXPECT_TRUE(installed_entry_handles_scheme(program, {dir / "system-share", own}, path_env));
    EXPECT_TRUE(lines.empty());
}

TEST_F(UrlScheme, ThisProcessStartedByAnInstalledEntryWritesNone) {
    fake_xdg_mime(0);
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto system = dir / "system-share";
    std::filesystem::create_directories(system / "applications");
    std::ofstream(system / "applications" / "app.mivo.desktop.desktop")
        << "[Desktop Entry]\nType=Application\nExec=\"" << self << "\" %u\nMimeType=x-scheme-handler/mivo;\n";
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    std::string old_data_s = old_data ? old_data : "";
    const char* old_dirs = std::getenv("XDG_DATA_DIRS");
    std::string old_dirs_s = old_dirs ? old_dirs : "";
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ("/nowhere:" + system.string()).c_str(), 1);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    // The person's data folder holds no entry, so the installed one can be found only through
    // XDG_DATA_DIRS, behind a first folder that does not exist.
    register_url_scheme();
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_data) ::setenv("XDG_DATA_HOME", old_data_s.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (old_dirs) ::setenv("XDG_DATA_DIRS", old_dirs_s.c_str(), 1);
    else ::unsetenv("XDG_DATA_DIRS");
    EXPECT_FALSE(std::filesystem::exists(dir / "share" / "applications" / "mivo.desktop"));
    // The script was first in PATH, so a missing log means it was not run, rather than not found.
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-mime.calls"));
}
