// Text helpers and the imports folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "dictation/delivery/imports.hpp"
#include "dictation/delivery/pill_settings.hpp"
#include "dictation/delivery/unicode_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

namespace fs = std::filesystem;

// The units are a at 0, the emoji's halves at 1 and 2, and b at 3. Asking for 2 units before 4
// would start at 2, inside the pair, so the start moves forward and only "b" is left.
TEST(DeliveryText, Utf16TailNeverStartsInsideAPair) {
    const std::string text = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600, b: four UTF-16 units
    struct Case {
        // An end past the text counts as its end, so 10 with 3 gives the same as 4 with 3. An end
        // of 2 cuts the pair itself: the lone first half comes out as U+FFFD.
        std::size_t end, count;
        std::string expected;
    };
    for (const auto& c : {Case{4, 2, "b"}, Case{4, 3, "\xF0\x9F\x98\x80" "b"}, Case{10, 3, "\xF0\x9F\x98\x80" "b"},
                          Case{4, 99, text}, Case{2, 1, "\xEF\xBF\xBD"}, Case{0, 5, ""}, Case{4, 0, ""}})
        EXPECT_EQ(utf16_tail_text(text, c.end, c.count), c.expected) << c.end << "/" << c.count;
}

TEST(DeliveryText, SpanStartsCountScalarsAndOverlap) {
    // The last two arguments are the first and the last start to try, both included. "aaaa" has
    // room for "aa" up to 4 - 2 = 2, and overlapping matches at 0, 1 and 2 are all reported.
    EXPECT_EQ(find_span_starts(U"aaaa", U"aa", 0, 2), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(find_span_starts(U"hello", U"hello", 0, 0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(find_span_starts(U"hello", U"xy", 0, 3), (std::vector<std::size_t>{}));
    // Starts count scalars: each emoji is one, giving 1 and 4, where UTF-16 units would give 2 and
    // 6.
    EXPECT_EQ(find_span_starts(U"\U0001F600ab\U0001F600ab", U"ab", 0, 4), (std::vector<std::size_t>{1, 4}));
    // A first start beyond the last one gives an empty list.
    EXPECT_EQ(find_span_starts(U"abab", U"ab", 3, 2), (std::vector<std::size_t>{}));
    // A byte that is not UTF-8 becomes one U+FFFD instead of failing the conversion.
    EXPECT_EQ(to_scalars("\xF0\x9F\x98\x80" "a\xFF"), U"\U0001F600a\uFFFD");
    EXPECT_EQ(from_scalars(U"\U0001F600a"), "\xF0\x9F\x98\x80" "a");
}

TEST(DeliveryText, PillLanguageAndMicrophone) {
    EXPECT_EQ(read_language_code(R"({"code":"auto"})"), "auto");
    EXPECT_EQ(read_language_code(R"({"code":"hu"})"), "hu");
    // Codes are matched by exact case, and "pt" is refused although well formed. A bare string, a
    // number, broken JSON and an absent key give nothing as well.
    for (const char* bad : {R"({"code":"EN"})", R"({"code":"pt"})", R"({"code":""})", R"("en")", R"({"code":1})", "{", "{}"})
        EXPECT_EQ(read_language_code(bad), std::nullopt) << bad;
    using K = MicChoice::Kind;
    EXPECT_EQ(read_mic_name(R"({"name":null})"), (MicChoice{K::system_default, ""}));
    // The blanks around a name are kept, since the name is handed on as given; a name of blanks
    // alone falls back to the default choice below.
    EXPECT_EQ(read_mic_name(R"({"name":" Headset "})"), (MicChoice{K::named, " Headset "}));
    for (const char* bad : {R"({"name":"  "})", R"({"name":3})", R"({})", R"("x")", "nope"})
        EXPECT_EQ(read_mic_name(bad), MicChoice{}) << bad;
}

TEST(DeliveryText, LowerExtension) {
    // Only the last dot of the last path component counts, and one that leads the name starts no
    // extension. Lowering goes beyond ASCII: the capital E with acute becomes its small letter.
    for (const auto& [path, ext] : std::vector<std::pair<std::string, std::string>>{
             {"CLIP.MP4", "mp4"}, {"a.tar.gz", "gz"}, {".profile", ""}, {"notes", ""}, {"x.", ""}, {"..", ""},
             {"/home/a.b/FILM.\xC3\x89P", "\xC3\xA9p"}, {"dir.d/noext", ""}})
        EXPECT_EQ(lower_extension(path), ext) << path;
}

// The time is set after the write, because writing would set it to the present again. The
// temporary stream is closed by the end of its statement.
void touch(const fs::path& p, std::int64_t age_s) {
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

TEST(DeliveryImports, PruningKeepsFortyEightHoursFoldersAndLinks) {
    test_support::TempDir tmp;
    // One fixed time serves both the ages and the pruning, so the limit is tested to the second:
    // 172'800 s is 48 hours and stays, 172'801 s goes.
    const auto now = fs::file_time_type::clock::now();
    auto at = [&](const fs::path& p, std::int64_t age_s) {
        fs::last_write_time(p, now - std::chrono::seconds(age_s));
    };
    std::ofstream(tmp.path() / "exact") << "x";
    at(tmp.path() / "exact", 172'800);
    std::ofstream(tmp.path() / "older") << "x";
    at(tmp.path() / "older", 172'801);
    std::ofstream(tmp.path() / "future") << "x";
    at(tmp.path() / "future", -100);
    fs::create_directory(tmp.path() / "folder");
    // The folder is over ten days old, so its age alone would have it removed; being a folder
    // keeps it.
    at(tmp.path() / "folder", 900'000);
    fs::create_symlink(tmp.path() / "exact", tmp.path() / "link");
    prune_old_files(tmp.path(), now);
    for (const char* name : {"exact", "future", "folder", "link"}) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
    EXPECT_FALSE(fs::exists(tmp.path() / "older"));
    prune_old_files(tmp.path() / "missing", now);  // says nothing
}

TEST(DeliveryImports, DiscardDeletesOnlyFilesDirectlyInTheFolder) {
    test_support::TempDir tmp;
    auto imports = imports_dir_created(tmp.path() / "data");
    ASSERT_TRUE(imports);
    EXPECT_EQ(*imports, tmp.path() / "data" / "imports");
    // A failure to find the data folder is passed on with its reason appended.
    EXPECT_EQ(imports_dir_created(fail("no home")).error(), "no data folder for мив: no home");
    fs::create_directories(*imports / "sub");
    touch(*imports / "a.m4a", 0);
    touch(*imports / "sub" / "b.m4a", 0);
    touch(tmp.path() / "outside.m4a", 0);
    fs::create_symlink(tmp.path() / "outside.m4a", *imports / "link.m4a");
    // Each of these paths answers success and deletes nothing: a file one level down, one outside,
    // one already gone, a link, a path climbing out through "..", and a folder.
    for (fs::path p : {*imports / "sub" / "b.m4a", tmp.path() / "outside.m4a", *imports / "gone.m4a", *imports / "link.m4a",
                       *imports / "sub" / ".." / ".." / "outside.m4a", *imports / "sub"})
        EXPECT_TRUE(discard_import_file(*imports, p.string())) << p;
    EXPECT_TRUE(fs::exists(*imports / "sub" / "b.m4a"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside.m4a"));
    EXPECT_TRUE(fs::exists(*imports / "sub"));
    // The path is resolved before its parent is compared: sub/../a.m4a lies directly in the
    // folder, so this one is deleted.
    ASSERT_TRUE(discard_import_file(*imports, (*imports / "sub" / ".." / "a.m4a").string()));
    EXPECT_FALSE(fs::exists(*imports / "a.m4a"));
}

}  // namespace
}  // namespace mivo::dictation
