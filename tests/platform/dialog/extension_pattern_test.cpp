// The panel's extension patterns, matched by GTK's own file filter.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/dialog/gtk/extension_pattern.hpp"

namespace mivo::dialog {
namespace {

// Runs names through a real GtkFileFilter built from extension_glob's patterns, so the tests check
// what GTK matches as well as the pattern text. A name is shown as soon as one pattern fits it.
// Each call builds its own filter, so no pattern carries over between checks.
bool shows(const std::vector<std::string>& extensions, const char* name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference; sinking it makes the unref below the one that
    // frees it.
    g_object_ref_sink(filter);
    for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, extension_glob(e).c_str());
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    const bool shown = gtk_file_filter_filter(filter, &info);
    g_object_unref(filter);
    return shown;
}

TEST(ExtensionPattern, NamesMatchInAnyCase) {
    const std::vector<std::string> audio_and_video = {"m4a", "mp3", "mp4", "mov"};
    struct Row {
        const char* name;
        bool shown;
    } rows[] = {
        {"Talk.MOV", true}, {"CLIP.MP4", true}, {"talk.mov", true}, {"Memo.M4a", true}, {"song.Mp3", true},
        {"notes.txt", false}, {"MOV", false}, {"talk.mov.txt", false}, {"talkmov", false},
    };
    for (const auto& r : rows) EXPECT_EQ(shows(audio_and_video, r.name), r.shown) << r.name;
}

TEST(ExtensionPattern, LettersBeyondAsciiAndTheGlobsOwnCharacters) {
    EXPECT_EQ(extension_glob("mov"), "*.[mM][oO][vV]");
    EXPECT_EQ(extension_glob("mp4"), "*.[mM][pP]4");
    // An empty extension still keeps the dot, so the pattern fits only names that end in one.
    EXPECT_EQ(extension_glob(""), "*.");
    EXPECT_TRUE(shows({"\xC3\xA9t\xC3\xA9"}, "Notes.\xC3\x89T\xC3\x89"));  // été, ÉTÉ
    // An extension holding * ? [ ] or \ names only itself.
    EXPECT_TRUE(shows({"a*b"}, "x.A*B"));
    EXPECT_FALSE(shows({"a*b"}, "x.axxb"));
    EXPECT_TRUE(shows({"[x]"}, "y.[X]"));
    // Left unescaped, [x] would be a set holding x, and y.x would match.
    EXPECT_FALSE(shows({"[x]"}, "y.x"));
    EXPECT_FALSE(shows({"?"}, "y.z"));
}

}  // namespace
}  // namespace mivo::dialog
