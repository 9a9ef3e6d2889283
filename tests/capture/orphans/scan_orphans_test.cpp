// The scan of left-over recordings on temporary folders: what is listed, what only joins the
// inventory, when to ask again, durations and sealing from the file's tail, and the tidying of notes.
#include "capture/orphans/scan_orphans.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "capture/lastwords/last_words.hpp"
#include "tests/capture/lastwords/temp_folder.hpp"
#include "tests/capture/orphans/ogg_pages.hpp"

namespace mivo::orphans {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The scan takes its clock as arguments, so every age here is an exact difference from this fixed
// second and no test depends on the machine's time.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets a file's last-write time to `secs` + `nanos` (Unix).
void set_mtime(const fs::path& p, std::int64_t secs, long nanos = 0) {
    struct timespec t[2];
    t[0].tv_sec = secs;
    t[0].tv_nsec = nanos;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

class ScanTest : public ::testing::Test {
protected:
    // The default age of 60 s is well past the 10 s a file must have rested before it is judged;
    // tests about fresh files stamp the file again afterwards.
    fs::path rec(const std::string& name, int pages = 3, bool sealed = false, std::int64_t age = 60) {
        const fs::path p = dir.path / name;
        testing::write_recording(p, pages, sealed);
        set_mtime(p, kNow - age);
        return p;
    }
    Result<records::Orphans> scan(const std::vector<std::string>& skip = {}) {
        ScanServices s;
        s.explain = [this](const fs::path& r, std::string_view stem) -> std::optional<records::Ended> {
            explained.emplace_back(stem);
            EXPECT_EQ(r, dir.path);
            if (stem == "nonote") return std::nullopt;
            return records::Ended{"killed", 12.5, std::nullopt, std::nullopt, false};
        };
        // This only records the list and deletes no note; the real tidying is run by the last
        // test.
        s.prune = [this](const fs::path&, const std::vector<std::string>& keep) { kept = keep; };
        return scan_orphans(dir.path, skip, kNow, 0, s);
    }
    testing::TempFolder dir;
    // Stems in the order the scan asked about them, added up over all scans of one test.
    std::vector<std::string> explained;
    // Stems whose notes are to stay, replaced at each call, so it shows the latest tidying only.
    std::vector<std::string> kept;
};

TEST_F(ScanTest, EmptyFolderAndMissingFolder) {
    auto r = scan();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(records::write_orphans_answer(*r), "{\"files\":[],\"inventory\":[],\"retryInMs\":null}");
    auto missing = scan_orphans(dir.path / "nope", {}, kNow, 0, ScanServices{});
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

// The wait is what is left of 10 s plus one millisecond: a file 3.4 s old gives 10000 - 3400 + 1 =
// 6601. A time in the future counts as age 0 and gives 10001, not more. A fresh file is in the
// inventory but not yet listed.
TEST_F(ScanTest, FreshFilesAskForALaterScan) {
    struct Case {
        std::int64_t mtime_sec;
        long mtime_nanos;
        std::optional<std::uint64_t> retry;
        bool listed;
    };
    const Case cases[] = {
        {kNow - 4, 600'000'000, 6601, false},  // 3.4 s old
        {kNow - 4, 500'000'000, 6501, false},  // 3.5 s old
        {kNow + 5, 0, 10001, false},           // in the future
        {kNow - 10, 0, std::nullopt, true},    // exactly 10 s: judged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtime_nanos);
        // The same name is written anew for each case, so the inventory stays at one file.
        const fs::path p = rec("x.ogg");
        set_mtime(p, c.mtime_sec, c.mtime_nanos);
        auto r = scan();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->retry_in_ms, c.retry);
        EXPECT_EQ(r->inventory.size(), 1u);
        EXPECT_EQ(r->files.size(), c.listed ? 1u : 0u);
    }
    // x.ogg is still there at exactly 10 s old and asks for no wait. a.ogg needs 10000 - 2000 + 1
    // = 8001 ms and b.ogg 5001 ms; waiting the larger one lets both be judged in the next scan.
    const fs::path a = rec("a.ogg");
    set_mtime(a, kNow - 2);
    const fs::path b = rec("b.ogg");
    set_mtime(b, kNow - 5);
    auto r = scan();
    EXPECT_EQ(r->retry_in_ms, 8001u);  // the larger wait
}

TEST_F(ScanTest, SealedFileHasDurationAndNoExplanation) {
    rec("done.ogg", 3, true);
    auto r = scan();
    ASSERT_EQ(r->files.size(), 1u);
    const auto& f = r->files[0];
    EXPECT_TRUE(f.sealed);
    // The last page's granule is 3 * 48000 samples, which at 48 kHz is 3.0 s.
    EXPECT_EQ(f.duration_sec, 3.0);
    EXPECT_EQ(f.ended, std::nullopt);
    EXPECT_EQ(f.name, "done");
    EXPECT_EQ(f.path, (dir.path / "done.ogg").string());
    EXPECT_DOUBLE_EQ(f.modified_at, static_cast<double>(kNow - 60));
    EXPECT_EQ(f.bytes, fs::file_size(dir.path / "done.ogg"));
    EXPECT_TRUE(explained.empty());
    EXPECT_TRUE(kept.empty());  // its note goes in the tidying
}

TEST_F(ScanTest, CutFileGivesTheLastCompletePageAndIsExplained) {
    const fs::path p = dir.path / "cut.ogg";
    // A page here is 27 header bytes, 1 lacing byte and 100 body bytes; cutting 50 leaves 78 of
    // the fourth, so the duration comes from the third page's granule, 144000.
    testing::write_recording(p, 4, false, 50);  // the fourth page loses its end
    set_mtime(p, kNow - 60);
    fs::path junk = dir.path / "junk.ogg";
    std::ofstream(junk) << std::string(2000, 'x');
    set_mtime(junk, kNow - 60);
    auto r = scan();
    ASSERT_EQ(r->files.size(), 2u);
    EXPECT_EQ(r->files[0].duration_sec, 3.0);
    EXPECT_FALSE(r->files[0].sealed);
    ASSERT_TRUE(r->files[0].ended.has_value());
    EXPECT_EQ(r->files[0].ended->cause, "killed");
    // With no Ogg page to read the duration is absent, which is different from 0.0; the file is
    // still listed and explained.
    EXPECT_EQ(r->files[1].duration_sec, std::nullopt);
    EXPECT_FALSE(r->files[1].sealed);
    EXPECT_THAT(explained, ElementsAre("cut", "junk"));
    EXPECT_THAT(kept, ElementsAre("cut", "junk"));
    EXPECT_THAT(records::write_orphans_answer(*r),
                ::testing::HasSubstr("\"durationSec\":3.0,\"sealed\":false,\"ended\":{\"cause\":\"killed\",\"aliveAt\":12.5,\"duringStop\":false}}"));
}

TEST_F(ScanTest, AFileWithoutAudioIsNoRecordingAndGoes) {
    // A meeting killed a second after its start left its two header pages (granule 0); another left
    // nothing at all. Neither is listed: both are deleted. A larger file whose last page says 0 is
    // something else and stays listed.
    auto headers_only = [&](const std::string& name, std::size_t body) {
        // Both files end on granule 0, so size separates them: the small one is 47 + 48 = 95
        // bytes, the large one 47 + 5047 = 5094.
        const fs::path p = dir.path / name;
        std::vector<std::uint8_t> bytes = testing::ogg_page(0, false, 0, 19);
        const auto tags = testing::ogg_page(0, false, 1, body);
        bytes.insert(bytes.end(), tags.begin(), tags.end());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        set_mtime(p, kNow - 60);
        return p;
    };
    const fs::path killed = headers_only("killed-at-1s.ogg", 20);
    const fs::path large = headers_only("large.ogg", 5000);
    const fs::path empty = dir.path / "empty.ogg";
    // Opening the stream is what creates the file, with zero bytes.
    std::ofstream(empty).flush();
    set_mtime(empty, kNow - 60);
    rec("kept.ogg");
    auto r = scan();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->files.size(), 2u);
    EXPECT_EQ(r->files[0].name, "kept");
    EXPECT_EQ(r->files[1].name, "large");
    EXPECT_EQ(r->files[1].duration_sec, 0.0);
    EXPECT_THAT(r->inventory, ElementsAre((dir.path / "kept.ogg").string(), (dir.path / "large.ogg").string()));
    // The fixture's prune deletes nothing, so the scan removes these recordings by itself, outside
    // that service.
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_THAT(kept, ElementsAre("kept", "large")) << "the notes of the files that went are tidied away";
}

TEST_F(ScanTest, OnlyLowerCaseOggRegularFilesCount) {
    rec("UP.OGG");
    rec("a.ogg.tmp");
    rec("a.ogg.part");
    // std::filesystem reads this name as a stem with no extension.
    rec(".ogg");
    fs::create_directory(dir.path / "folder.ogg");
    rec("real.ogg");
    // The target is a regular file with a good name, so the link is left out only if the scan
    // looks at the link itself.
    fs::create_symlink(dir.path / "real.ogg", dir.path / "link.ogg");
    auto r = scan();
    EXPECT_THAT(r->inventory, ElementsAre((dir.path / "real.ogg").string()));
}

TEST_F(ScanTest, HeldAndOpenFilesAreOnlyInTheInventory) {
    rec("open.ogg");
    rec("held.ogg");
    rec("free.ogg");
    // The open recording is given under another folder and still matches, so it is compared by
    // file name and not by whole path.
    auto r = scan(orphan_skip_list(std::string("/elsewhere/open.ogg"), {(dir.path / "held.ogg").string()}));
    EXPECT_EQ(r->inventory.size(), 3u);
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].name, "free");
    // Skipped recordings keep their notes, because they may still need explaining in a later scan.
    EXPECT_THAT(kept, ElementsAre("free", "held", "open"));
}

TEST_F(ScanTest, ListedInByteOrderOfNames) {
    // Created out of order on purpose; "a" sorts before "ab", being its prefix.
    rec("b.ogg");
    rec("a.ogg");
    rec("ab.ogg");
    auto r = scan();
    ASSERT_EQ(r->files.size(), 3u);
    EXPECT_EQ(r->files[0].name, "a");
    EXPECT_EQ(r->files[1].name, "ab");
    EXPECT_EQ(r->files[2].name, "b");
}

TEST_F(ScanTest, StemThatIsNotTextJoinsOnlyTheInventory) {
    // The byte FF cannot occur in UTF-8. The inventory shows it as U+FFFD (EF BF BD), so that
    // entry is text but no longer the file's real path.
    rec("bad\xFF.ogg");
    auto r = scan();
    ASSERT_EQ(r->inventory.size(), 1u);
    EXPECT_EQ(r->inventory[0], (dir.path / "bad\xEF\xBF\xBD.ogg").string());
    EXPECT_TRUE(r->files.empty());
}

// A note stays only while its recording exists and is unsealed: broken.json stays, done.json goes
// although done.ogg is there, and gone.json goes with its .tmp. other.txt matches no recording
// either, but it is not a note and is left alone.
TEST_F(ScanTest, DefaultTidyingDeletesNotesOfSealedAndVanishedRecordings) {
    rec("done.ogg", 2, true);
    rec("broken.ogg", 2, false);
    const fs::path lw = dir.path / "last-words";
    fs::create_directories(lw);
    for (const char* n : {"done.json", "broken.json", "gone.json", "gone.json.tmp", "other.txt"}) std::ofstream(lw / n) << "{}";
    ScanServices s = default_scan_services();
    s.explain = nullptr;  // the explanation has its own tests
    auto r = scan_orphans(dir.path, {}, kNow, 0, s);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(fs::exists(lw / "done.json"));
    EXPECT_FALSE(fs::exists(lw / "gone.json"));
    EXPECT_FALSE(fs::exists(lw / "gone.json.tmp"));
    EXPECT_TRUE(fs::exists(lw / "broken.json"));
    EXPECT_TRUE(fs::exists(lw / "other.txt"));
}

}  // namespace
}  // namespace mivo::orphans
