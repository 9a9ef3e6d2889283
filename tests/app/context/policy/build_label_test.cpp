// The build label, and the script that names the commit being built: a clean checkout, a checkout
// with changes, a copy without git, an archive that git filled in, and a copy unpacked inside another
// checkout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/context/policy/build_label.hpp"

namespace mivo::context {
namespace {

namespace fs = std::filesystem;

TEST(BuildLabel, ReleaseOnlyForACommitOfAnUnchangedTree) {
    struct Case {
        std::string_view revision;
        bool changed;
        std::string_view label;
    };
    const Case cases[] = {
        {"b8d4a2190c1e5f3a9d2b7c6e4f1a0b9c8d7e6f5a", false, "0.2.253-b8d4a219"},
        {"b8d4a2190c1e5f3a9d2b7c6e4f1a0b9c8d7e6f5a", true, "0.2.253-b8d4a219-dirty"},
        {"abcdef1", false, "0.2.253-abcdef1"},
        {"", false, "0.2.253-dev"},
        {"", true, "0.2.253-dev"},
        {"$Format:%H$", false, "0.2.253-dev"},  // an archive that git did not fill in
        {"ABCDEF12", false, "0.2.253-dev"},
        {"abcdef", false, "0.2.253-dev"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_build_label("0.2.253", c.revision, c.changed), c.label) << c.revision;
}

TEST(BuildLabel, ThisBuildsLabelStartsWithItsVersion) {
    EXPECT_TRUE(build_label().starts_with("0.2.253-")) << build_label();
}

// Runs a shell command line made of fixed text and paths of our own temporary folder.
int sh(const std::string& line) { return std::system(("(" + line + ") >/dev/null 2>&1").c_str()); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RevisionScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("git --version") != 0 || sh("cmake --version") != 0) GTEST_SKIP() << "git or cmake missing";
        root = fs::temp_directory_path() / ("mivo-revision-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "src" / "cmake");
        std::ofstream(root / "src" / "main.cpp") << "int main() {}\n";
        std::ofstream(root / "src" / ".gitignore") << "/build*/\n";
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
        std::error_code ec;
        fs::remove(header, ec);
    }
    std::string git(const std::string& args) const {
        return "git -C '" + (root / "src").string() + "' -c user.name=t -c user.email=t@t -c commit.gpgsign=false " + args;
    }
    std::string head() const {
        fs::path out = root / "head.txt";
        sh(git("rev-parse HEAD") + " > '" + out.string() + "'");
        std::string h = read_text(out);
        while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
        return h;
    }
    // Runs the script for `source` and answers the header it wrote.
    std::string run(const fs::path& source, const fs::path& binary = {}) const {
        std::string line = "cmake -DSOURCE='" + source.string() + "' -DOUT='" + header.string() + "'";
        if (!binary.empty()) line += " -DBINARY='" + binary.string() + "'";
        line += " -P '" + std::string(MIVO_SOURCE_DIR) + "/cmake/build_revision.cmake'";
        EXPECT_EQ(sh(line), 0) << line;
        return read_text(header);
    }
    static std::string expect(const std::string& revision, bool changed) {
        return "// Written at each build by cmake/build_revision.cmake: the commit being built.\n#pragma once\n"
               "#define MIVO_BUILD_REVISION \"" + revision + "\"\n#define MIVO_BUILD_TREE_CHANGED " + (changed ? "1" : "0") + "\n";
    }
    fs::path root;
    fs::path header = fs::temp_directory_path() / ("mivo-revision-" + std::to_string(::getpid()) + ".hpp");
};

TEST_F(RevisionScript, NamesTheCommitAndMarksATreeWithChanges) {
    ASSERT_EQ(sh(git("init -q") + " && " + git("add -A") + " && " + git("commit -q -m one")), 0);
    const std::string first = head();
    ASSERT_EQ(first.size(), 40u);
    // A build folder inside the tree, ignored or not, is no change to the sources.
    fs::create_directories(root / "src" / "build");
    fs::create_directories(root / "src" / "out");
    std::ofstream(root / "src" / "out" / "x.o") << "x";
    EXPECT_EQ(run(root / "src", root / "src" / "out"), expect(first, false));

    // Written once: an unchanged commit leaves the header as it was, so nothing is compiled again.
    const auto written = fs::last_write_time(header);
    fs::last_write_time(header, written - std::chrono::hours(1));
    EXPECT_EQ(run(root / "src", root / "src" / "out"), expect(first, false));
    EXPECT_EQ(fs::last_write_time(header), written - std::chrono::hours(1));

    std::ofstream(root / "src" / "main.cpp", std::ios::app) << "// more\n";
    EXPECT_EQ(run(root / "src", root / "src" / "out"), expect(first, true));
    fs::remove(root / "src" / "main.cpp");
    ASSERT_EQ(sh(git("checkout -q -- main.cpp")), 0);
    std::ofstream(root / "src" / "new.cpp") << "// a file git does not know\n";
    EXPECT_EQ(run(root / "src", root / "src" / "out"), expect(first, true));

    // A new commit is named at once.
    ASSERT_EQ(sh(git("add -A") + " && " + git("commit -q -m two")), 0);
    const std::string second = head();
    EXPECT_NE(second, first);
    EXPECT_EQ(run(root / "src", root / "src" / "out"), expect(second, false));
}

TEST_F(RevisionScript, ACopyWithoutGitHasNoCommitUnlessGitArchiveFilledItIn) {
    // Sources copied without .git: the archive's placeholder was never filled in.
    std::ofstream(root / "src" / "cmake" / "revision.txt") << "$Format:%H$\n";
    EXPECT_EQ(run(root / "src"), expect("", false));

    // The same sources unpacked inside somebody else's checkout: that checkout's commit is not ours.
    ASSERT_EQ(sh("git -C '" + root.string() + "' init -q && git -C '" + root.string() +
                 "' -c user.name=t -c user.email=t@t -c commit.gpgsign=false commit -q --allow-empty -m outer"),
              0);
    EXPECT_EQ(run(root / "src"), expect("", false));
    fs::remove_all(root / ".git");

    // An archive made by `git archive` carries the commit it was made from.
    ASSERT_EQ(sh(git("init -q") + " && " + git("add -A") + " && " + git("commit -q -m one")), 0);
    std::ofstream(root / "src" / ".gitattributes") << "cmake/revision.txt export-subst\n";
    ASSERT_EQ(sh(git("add -A") + " && " + git("commit -q -m two")), 0);
    const std::string commit = head();
    fs::create_directories(root / "unpacked");
    ASSERT_EQ(sh(git("archive HEAD") + " | tar -x -C '" + (root / "unpacked").string() + "'"), 0);
    EXPECT_EQ(read_text(root / "unpacked" / "cmake" / "revision.txt"), commit + "\n");
    EXPECT_EQ(run(root / "unpacked"), expect(commit, false));
}

}  // namespace
}  // namespace mivo::context
