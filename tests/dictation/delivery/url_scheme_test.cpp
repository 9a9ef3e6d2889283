// Whether the outside assistant's URL scheme is registered.
#include <gtest/gtest.h>

#include <fstream>

#include "dictation/delivery/url_scheme.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

namespace fs = std::filesystem;

TEST(DeliveryUrlScheme, SchemeAskedOnlyForClaude) {
    test_support::TempDir tmp;
    // The name is compared case-sensitively: "Claude" gives no answer at all, while "claude" gives
    // a real false.
    EXPECT_EQ(url_scheme_registered("Claude", std::vector<fs::path>{tmp.path()}), std::nullopt);
    EXPECT_EQ(url_scheme_registered("claude", std::vector<fs::path>{tmp.path()}), false);
    // A key with an empty value names no handler, so the answer stays false. The temporary stream
    // closes at the end of the statement, which puts the text on disk before the lookup.
    std::ofstream(tmp.path() / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/claude=\n";
    EXPECT_EQ(url_scheme_registered("claude", std::vector<fs::path>{tmp.path()}), false);
    std::ofstream(tmp.path() / "mimeinfo.cache") << "[MIME Cache]\nx-scheme-handler/claude=claude.desktop;\n";
    EXPECT_EQ(url_scheme_registered("claude", std::vector<fs::path>{tmp.path()}), true);
}

}  // namespace
}  // namespace mivo::dictation
