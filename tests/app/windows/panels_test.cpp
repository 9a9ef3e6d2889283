#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/windows/panels.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(OpenPanel, PickFileRows) {
    DeskApp t;
    auto file = t.dir / "notes.txt";
    { std::ofstream(file) << "twelve bytes"; }
    fs::create_directories(t.dir / "folder");
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(file.string());
    t.panels->choose_next((t.dir / "gone.txt").string());
    t.panels->choose_next((t.dir / "folder").string());
    t.panels->choose_next("relative/place");

    EXPECT_TRUE(t.pumped("main", "pick_file").value.is_null());  // closed without a choice
    auto a = t.pumped("main", "pick_file");
    EXPECT_EQ(a.text, R"({"path":")" + file.string() + R"(","name":"notes.txt","bytes":12})");
    auto gone = t.pumped("main", "pick_file");
    EXPECT_EQ(gone.failure, "the chosen file could not be read (entity not found)");
    auto folder = t.pumped("main", "pick_file");
    EXPECT_EQ(folder.failure, "the chosen item is a folder, not a file");
    auto odd = t.pumped("main", "pick_file");
    EXPECT_TRUE(odd.failure.starts_with("the open panel gave back somewhere unusable: ")) << odd.failure;
    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_FALSE(shown[0].save);
    EXPECT_FALSE(shown[0].filter.has_value());
}

TEST(SavePanel, SaveTextWritesExactlyThroughATemporaryFileBeside) {
    DeskApp t;
    auto target = t.dir / "out" / "note.md";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "an older and much longer content"; }
    const std::string text = "line one\r\nline two\n\xEF\xBB\xBFnot a mark at the start";
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(target.string());

    EXPECT_EQ(t.pumped("main", "save_text", {{"name", "note.md"}, {"text", text}}).value, false);
    EXPECT_EQ(slurp(target), "an older and much longer content");
    EXPECT_EQ(t.pumped("main", "save_text", {{"name", "../x/evil.md"}, {"text", text}}).value, true);
    EXPECT_EQ(slurp(target), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].save);
    EXPECT_EQ(shown[1].proposed_name, "evil.md");  // a name only: the panel decides the place
}

TEST(SavePanel, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    DeskApp t;
    t.panels->choose_next((t.dir / "no-such-folder" / "note.md").string());
    auto a = t.pumped("main", "save_text", {{"name", "note.md"}, {"text", "x"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("the file could not be written: ")) << a.failure;
    EXPECT_FALSE(fs::exists(t.dir / "no-such-folder"));
    auto missing = t.pumped("main", "save_text", {{"name", "note.md"}});
    EXPECT_EQ(missing.kind, shell::Answer::Kind::failure);
}

TEST(SavePanel, TheProposalIsABaseName) {
    struct Row {
        const char *given, *proposed;
    } rows[] = {{"note.md", "note.md"}, {"../x/evil.md", "evil.md"}, {"a\\b\\c.txt", "c.txt"},
                {"/etc/passwd", "passwd"}, {"..", ""}, {"dir/", ""}, {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(windows::proposed_base_name(r.given), r.proposed) << r.given;
}

}  // namespace
}  // namespace mivo::app::testing
