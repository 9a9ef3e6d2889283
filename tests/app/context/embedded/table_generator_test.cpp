// The build step as a program: same input gives the same bytes, bad input fails.
#include "app/context/embedded/gen/table_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/context/embedded/gen/script_hash_text.hpp"
#include "tests/app/context/embedded/fixture_tree.hpp"

namespace mivo::ui {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers first check that the text
// holds something before they compare two results.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test a scratch folder named after the process id, so test processes running side by
// side do not write into each other's folder. TearDown removes it with all the tables written
// there.
class GeneratorRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-ui-embed-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the raw status of std::system, so callers only compare it with 0. The paths stand in
    // single quotes and may hold spaces; name is not quoted and must be one plain shell word.
    int run(const fs::path& root, const fs::path& out, const std::string& name = "t") {
        const std::string cmd = std::string("'") + MIVO_UI_EMBED_TOOL + "' '" + root.string() + "' '" + out.string() +
                                "' " + name + " 2>/dev/null";
        return std::system(cmd.c_str());
    }
    fs::path dir_;
};

TEST_F(GeneratorRun, SameTreeGivesTheSameBytes) {
    const auto root = testing::fixture_root();
    ASSERT_EQ(run(root, dir_ / "a.cpp", "fixture_ui_files_data"), 0);
    ASSERT_EQ(run(root, dir_ / "b.cpp", "fixture_ui_files_data"), 0);
    const std::string a = slurp(dir_ / "a.cpp");
    // Without this check two missing or empty outputs would compare equal and the test would pass.
    ASSERT_NE(a.find("kFiles"), std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole tables.
    EXPECT_TRUE(a == slurp(dir_ / "b.cpp"));
    // And the same bytes as the table the build wrote for these tests.
    EXPECT_TRUE(a == slurp(MIVO_FIXTURE_TABLE));
}

TEST_F(GeneratorRun, TreeOrderOnDiskDoesNotMatter) {
    // A copy made in reverse order holds the same files; the table must not change.
    const auto root = testing::fixture_root();
    auto files = testing::fixture_files();
    const fs::path copy = dir_ / "copy";
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // The leading slash has to go: joining copy with "/index.html" would give the absolute
        // path "/index.html" and leave the scratch folder.
        const fs::path target = copy / it->key.substr(1);
        fs::create_directories(target.parent_path());
        fs::copy_file(it->path, target);
    }
    ASSERT_EQ(run(root, dir_ / "a.cpp"), 0);
    ASSERT_EQ(run(copy, dir_ / "b.cpp"), 0);
    const std::string a = slurp(dir_ / "a.cpp");
    ASSERT_NE(a.find("kFiles"), std::string::npos);
    EXPECT_TRUE(a == slurp(dir_ / "b.cpp"));
}

TEST_F(GeneratorRun, RootThatIsAFileFailsWithoutOutput) {
    const fs::path file = dir_ / "plain";
    // The temporary stream closes at the end of this statement, so the byte is on disk before the
    // tool starts.
    std::ofstream(file) << "x";
    EXPECT_NE(run(file, dir_ / "out.cpp"), 0);
    // A failed run must not leave a file behind that a later build step could take for a finished
    // table.
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
}

TEST(TableSource, RefusesBadInput) {
    std::vector<UiSourceFile> files{{"/index.html", {1, 2, 3}}};
    EXPECT_FALSE(table_source(files, "not an identifier").has_value());
    EXPECT_FALSE(table_source(files, "9lives").has_value());
    // The same files pass under a valid name, so the two refusals above come from the name alone:
    // one has spaces, the other starts with a digit.
    EXPECT_TRUE(table_source(files, "fine_name").has_value());

    std::vector<UiSourceFile> relative{{"index.html", {1}}};
    EXPECT_FALSE(table_source(relative, "t").has_value());
    // Two entries share a key but differ in content, so a lookup could not tell which one is
    // meant.
    std::vector<UiSourceFile> twice{{"/a.js", {1}}, {"/a.js", {2}}};
    EXPECT_FALSE(table_source(twice, "t").has_value());
}

TEST(ScriptHashText, KnownDigests) {
    // SHA-256 of "" and of "abc" (FIPS 180-2 examples), in the policy's text form.
    EXPECT_EQ(csp_sha256({}).value(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(csp_sha256(abc).value(), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_TRUE(is_script_key("/assets/main-C-zeY6WB.js"));
    EXPECT_TRUE(is_script_key("/assets/event.mjs"));
    EXPECT_FALSE(is_script_key("/assets/main-DG6NDXR0.css"));
    // Only the last extension counts: "main.js.map" contains ".js" but ends in ".map".
    EXPECT_FALSE(is_script_key("/assets/main.js.map"));
}

}  // namespace
}  // namespace mivo::ui
