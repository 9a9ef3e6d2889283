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
        auto bin = dir / "bin";
        std::filesystem::create_directories(bin);
        auto p = bin / "xdg-mime";
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "xdg-mime.calls").string() << "\"\nexit " << status
                         << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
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
    std::filesystem::remove(dir / "xdg-mime.calls");
    std::filesystem::remove_all(dir / "share");
    std::filesystem::create_directories(dir / "share");
    std::ofstream(dir / "share" / "applications") << "not a folder";
    EXPECT_FALSE(register_url_scheme_with(setup("/opt/mivo/mivo", fake_xdg_mime(0))));
    ASSERT_EQ(lines.size(), 1u);
    auto entry = (dir / "share" / "applications" / "mivo.desktop").string();
    EXPECT_TRUE(lines[0] == "mivo: could not register the mivo: scheme (" + entry + "): " + std::to_string(EEXIST) + "\n" ||
                lines[0] == "mivo: could not register the mivo: scheme (" + entry + "): " + std::to_string(ENOTDIR) + "\n")
        << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-mime.calls"));
}

TEST_F(UrlScheme, APathThatCannotBeWrittenRegistersNothingSilently) {
    EXPECT_FALSE(register_url_scheme_with(setup("/opt/bad\x01path", fake_xdg_mime(0))));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "share" / "applications" / "mivo.desktop"));
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-mime.calls"));
}

TEST_F(UrlScheme, ThisProcessRegistersItsOwnProgramUnderXdgDataHome) {
    fake_xdg_mime(0);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    std::string old_data_s = old_data ? old_data : "";
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    register_url_scheme();
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_data) ::setenv("XDG_DATA_HOME", old_data_s.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(read(dir / "share" / "applications" / "mivo.desktop"), ::testing::HasSubstr("Exec=\"" + self + "\" %u\n"));
    EXPECT_EQ(read(dir / "xdg-mime.calls"), "default mivo.desktop x-scheme-handler/mivo\n");
}
