// Lookup and decoding in tables written by the build step: the fixture tree's
// table, the table of a missing UI folder, and the program's own table.
#include "app/context/embedded/ui_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "app/context/embedded/mime_type.hpp"
#include "tests/app/context/embedded/fixture_tree.hpp"

namespace mivo::ui {
// Declared by hand, so the names must match those under which the linked tables are defined. The
// first is also the name that GeneratorRun passes to the tool.
const UiFilesData& fixture_ui_files_data();
const UiFilesData& empty_ui_files_data();

namespace {

using testing::fixture_files;

// Works out the expected hash with the openssl program, independently of the code under test. The
// -A option keeps the base64 text on one line. If openssl prints nothing, the result is
// "'sha256-'" without a digest, which matches no real hash, so the test fails rather than passes.
std::string openssl_csp_hash(const std::filesystem::path& p) {
    const std::string cmd = "openssl dgst -sha256 -binary '" + p.string() + "' | openssl base64 -A";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {};
    std::string out;
    char buf[128];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return "'sha256-" + out + "'";
}

TEST(FixtureTable, EveryFileIsFoundAndDecodesToItsBytes) {
    const UiFiles table(fixture_ui_files_data());
    const auto disk = fixture_files();
    // A lower bound on the folder's size, since the loop below would check nothing if the fixture
    // path led to an empty folder.
    ASSERT_GE(disk.size(), 9u);
    // Disk keys are unique, so equal counts together with the lookups below also show that the
    // table has no entry without a file on disk.
    EXPECT_EQ(table.files().size(), disk.size());
    for (const auto& f : disk) {
        const auto decoded = table.get(f.key);
        ASSERT_TRUE(decoded.has_value()) << f.key;
        EXPECT_EQ(*decoded, f.bytes) << f.key;

        // The same file again through find_asset, which hands out the compressed form and leaves
        // decoding to decompress().
        const auto asset = find_asset(table, f.key);
        ASSERT_TRUE(asset.has_value()) << f.key;
        EXPECT_EQ(asset->path, f.key);
        EXPECT_EQ(asset->mime, mime_type_for(f.key));
        EXPECT_TRUE(asset->is_brotli);
        EXPECT_EQ(asset->decompress(), f.bytes) << f.key;
    }
}

TEST(FixtureTable, EntriesAreStoredCompressedEvenWhenThatIsLarger) {
    const UiFiles table(fixture_ui_files_data());
    const auto picture = find_asset(table, "/assets/img/cal-BC76VZCp.webp");
    ASSERT_TRUE(picture.has_value());
    EXPECT_GT(picture->compressed.size(), 6000u);  // random bytes do not shrink
    const auto script = find_asset(table, "/assets/core-KMzq-0_x.js");
    ASSERT_TRUE(script.has_value());
    // The script must shrink to less than a third: 3000 bytes of source, for example, may take at
    // most 999 compressed.
    EXPECT_LT(script->compressed.size() * 3, script->decompress()->size());
    const auto empty = table.get("/assets/img/deep/empty-00000000.txt");
    ASSERT_TRUE(empty.has_value());
    // An empty file is a hit with zero bytes, which callers must be able to tell from a miss.
    EXPECT_TRUE(empty->empty());
}

TEST(FixtureTable, FilesAreListedInSlotOrder) {
    const UiFiles table(fixture_ui_files_data());
    const auto listed = table.files();
    for (std::size_t slot = 0; slot < listed.size(); ++slot) {
        // Compares addresses, not contents: find must answer the very entry in the table's own
        // array, at the slot where files() lists it.
        EXPECT_EQ(table.find(listed[slot].first), &table.data().files[slot]) << listed[slot].first;
        // Equal data pointers show that files() hands out views of the stored bytes rather than
        // copies.
        EXPECT_EQ(listed[slot].second.data(), stored_bytes(table.data().files[slot]).data());
    }
}

TEST(FixtureTable, OnlyExactKeysAreFound) {
    const UiFiles table(fixture_ui_files_data());
    ASSERT_TRUE(table.get("/index.html").has_value());
    // Near misses of real keys. The lookup must not fold case, strip a query or fragment, or
    // resolve dots and double slashes. "/index.html" has 11 characters, so the view of length 12
    // includes the zero byte and would wrongly match if the comparison stopped there.
    const std::array<std::string_view, 13> misses{
        "index.html", "/INDEX.HTML", "/index.html?v=1", "/index.html#top", "/", "", "/assets/",
        "/assets/main-Ab3dE_f1.js/", "/index.htm", std::string_view("/index.html\0", 12), "//index.html",
        "/./index.html", "/assets/img/../../index.html"};
    for (std::string_view path : misses) {
        EXPECT_EQ(table.find(path), nullptr) << path;
        EXPECT_FALSE(table.get(path).has_value()) << path;
        EXPECT_FALSE(find_asset(table, path).has_value()) << path;
    }
}

TEST(FixtureTable, ScriptHashesMatchOpensslInKeyOrder) {
    const UiFiles table(fixture_ui_files_data());
    std::vector<ScriptHash> expected;
    std::vector<std::string> texts;  // keeps the expected texts alive
    // fixture_files() is sorted by key, so the texts come out in the order that script_hashes is
    // expected to use.
    for (const auto& f : fixture_files()) {
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) texts.push_back(openssl_csp_hash(f.path));
    }
    ASSERT_EQ(texts.size(), 4u);
    // Runs only once texts has stopped growing, because a reallocation could move the strings that
    // the expected hashes refer to.
    for (const auto& t : texts) expected.push_back({ScriptHashKind::script, t});

    for (std::string_view page : {"/index.html", "/pill.html", "/no-such-page.html"}) {
        const auto hashes = table.script_hashes(page);
        EXPECT_EQ(hashes, expected) << page;  // no page adds inline hashes
        // 53 characters: two quotes, the 7 of "sha256-", and 44 of base64 for a 32-byte digest.
        for (const auto& h : hashes) EXPECT_EQ(h.value.size(), 53u);
    }
}

// The same table with one entry's stored bytes replaced.
struct AlteredTable {
    std::vector<UiFileEntry> entries;
    UiFilesData data;
    // Only the entry with this key changes; a key that is not in the table leaves all entries as
    // they were.
    AlteredTable(std::string_view key, std::string_view stored) {
        const UiFilesData& base = fixture_ui_files_data();
        entries.assign(base.files.begin(), base.files.end());
        for (auto& e : entries) {
            if (e.key == key) e.stored = stored;
        }
        // The base is copied first, because doing it second would put the original files back. Its
        // remaining fields still fit the new entries, which keep their number, order and keys.
        data = base;
        data.files = entries;
    }
};

TEST(FixtureTable, EntriesThatDoNotDecodeAnswerNothing) {
    const UiFiles table(fixture_ui_files_data());
    const std::string key = "/assets/core-KMzq-0_x.js";
    const std::string_view good = table.find(key)->stored;
    ASSERT_GT(good.size(), 10u);

    // Every truncation of the stream.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // At n = 0 nothing is stored at all, and that must fail too: even an empty file has a
        // brotli stream of at least one byte.
        AlteredTable altered(key, good.substr(0, n));
        EXPECT_FALSE(UiFiles(altered.data).get(key).has_value()) << "truncated to " << n;
    }
    // Stray bytes after a complete stream, and bytes that are no stream at all.
    const std::string trailing = std::string(good) + "x";
    // The array holds views, so trailing is a named string that outlives it.
    const std::array<std::string_view, 2> bad{trailing, "\xff\xff\xff\xff not brotli"};
    for (std::string_view stored : bad) {
        AlteredTable altered(key, stored);
        const UiFiles t(altered.data);
        EXPECT_FALSE(t.get(key).has_value());
        const auto asset = find_asset(t, key);
        // The lookup does not decode, so a damaged entry is still found; the damage shows only in
        // decompress() or get().
        ASSERT_TRUE(asset.has_value());
        EXPECT_FALSE(asset->decompress().has_value());
        EXPECT_TRUE(t.get("/index.html").has_value());  // other entries are unaffected
    }
}

// A build without a UI folder still links and answers: each lookup is a plain miss, the root and
// the empty path included.
TEST(EmptyTable, MissingUiFolderGivesATableThatHoldsNothing) {
    const UiFiles table(empty_ui_files_data());
    EXPECT_TRUE(table.files().empty());
    EXPECT_TRUE(table.script_hashes("/index.html").empty());
    for (std::string_view path : {"/index.html", "/", ""}) {
        EXPECT_FALSE(table.get(path).has_value());
        EXPECT_FALSE(find_asset(table, path).has_value());
    }
}

TEST(ProgramTable, EveryEntryIsFoundByItsKeyAndDecodes) {
    const UiFiles& table = embedded_ui_files();
    // Counted from the listed keys, not fixed, so the test also holds when the program was built
    // with an empty table: the loop does not run and both sides are 0.
    std::size_t scripts = 0;
    for (const auto& [key, stored] : table.files()) {
        EXPECT_TRUE(find_asset(key).has_value()) << key;
        EXPECT_TRUE(table.get(key).has_value()) << key;
        if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
    }
    // Equality also means that the index page adds no hashes of its own for inline scripts.
    EXPECT_EQ(table.script_hashes("/index.html").size(), scripts);
    EXPECT_FALSE(find_asset("index.html").has_value());
}

TEST(MimeType, ComesFromTheKeysExtension) {
    const std::array<std::pair<std::string_view, std::string_view>, 9> cases{{
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/main-C-zeY6WB.js", "text/javascript; charset=utf-8"},
        {"/assets/main-DG6NDXR0.css", "text/css; charset=utf-8"},
        {"/assets/cal-BC76VZCp.webp", "image/webp"},
        {"/assets/x.woff2", "font/woff2"},
        {"/assets/noext", "application/octet-stream"},
        {"/assets.d/noext", "application/octet-stream"},
        {"/assets/trailing.", "application/octet-stream"},
        {"/assets/x.HTML", "application/octet-stream"},
    }};
    // The dot must be in the last path segment and have text after it, so "/assets.d/noext" and
    // "/assets/trailing." get the general binary type. Extensions match by exact case, so ".HTML"
    // is unknown.
    for (const auto& [key, type] : cases) EXPECT_EQ(mime_type_for(key), type) << key;
}

}  // namespace
}  // namespace mivo::ui
