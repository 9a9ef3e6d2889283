// Private folders made 0700 whatever the umask, and the start's walk that closes an older tree.
#include "core/runtime/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/runtime/atomic_file.hpp"

namespace fs = std::filesystem;

namespace mivo {
namespace {

// Checks that private data ends up readable by its owner alone, both when folders are newly made
// and when an existing tree is closed afterwards. Each test builds a small tree under a temporary
// folder with modes set by hand, runs make_private_folders or close_to_others on it, and reads the
// modes back with lstat, which reports on a link itself and not on what it names. The umask is set
// to 0 for the length of a test, so a right that the code under test fails to withhold shows up in
// the mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The mode is set by chmod after the write, because the mode at creation would depend on the
// umask. A failed ASSERT leaves only this helper, not the test that called it.
void make_file(const fs::path& p, unsigned mode) {
    std::ofstream(p) << "x";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; remove_all then clears
        // what an earlier process with the same id may have left.
        tmp_ = fs::path(::testing::TempDir()) / ("private_files_test_" + std::to_string(::getpid()));
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
        old_umask_ = ::umask(0);  // the widest: nothing is held back by the umask
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ec;
        fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add, ec);
        // Gives the owner full rights again so that remove_all can list and empty every folder,
        // such as one left at 0311. An entry is opened up before the iterator steps into it. Links
        // are passed over because fs::permissions would change their target.
        for (auto& e : fs::recursive_directory_iterator(tmp_, fs::directory_options::skip_permission_denied, ec))
            if (!e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(tmp_);
    }
    fs::path tmp_;
    mode_t old_umask_ = 022;
};

TEST_F(PrivateFiles, FoldersAreMadeForTheOwnerOnly) {
    std::error_code ec;
    fs::create_directories(tmp_ / "there");
    ::chmod((tmp_ / "there").c_str(), 0755);
    // True means that something was made: here a and b, while the folder above them already
    // existed.
    EXPECT_TRUE(make_private_folders(tmp_ / "there" / "a" / "b", ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(mode_of(tmp_ / "there"), 0755u) << "a folder that was there is left as it is";
    EXPECT_EQ(mode_of(tmp_ / "there" / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp_ / "there" / "a" / "b"), 0700u);
    // The closing slash adds an empty last part to the path, which must not count as a folder
    // still to be made.
    EXPECT_FALSE(make_private_folders(tmp_ / "there" / "a" / "b/", ec)) << "nothing new";
    EXPECT_FALSE(ec);

    make_file(tmp_ / "file", 0600);
    EXPECT_FALSE(make_private_folders(tmp_ / "file", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    // With a file in the middle of the path only the presence of an error is checked, not which
    // one.
    EXPECT_FALSE(make_private_folders(tmp_ / "file" / "below", ec));
    EXPECT_TRUE(ec);

    // What is written atomically is the owner's alone too.
    ASSERT_TRUE(write_file_atomic(tmp_ / "there" / "a" / "state.json", "{}"));
    EXPECT_EQ(mode_of(tmp_ / "there" / "a" / "state.json"), 0600u);
}

// Covers each kind of entry the walk can meet: open folders and files, a file already closed, a
// folder that cannot be listed, and links to a file and to a folder outside the tree.
TEST_F(PrivateFiles, AnOlderTreeIsClosedAndLinksAreLeftAsTheyAre) {
    const fs::path data = tmp_ / "data";
    fs::create_directories(data / "recordings" / "allday" / "pieces");
    fs::create_directories(data / "shut");
    make_file(data / "dictations.jsonl", 0644);
    make_file(data / "recordings" / "m.ogg", 0666);
    make_file(data / "recordings" / "allday" / "pieces" / "1.ogg", 0644);
    make_file(data / "recordings" / "already.ogg", 0600);
    make_file(data / "shut" / "inside.ogg", 0644);
    const fs::path outside = tmp_ / "outside.txt";
    make_file(outside, 0644);
    fs::create_symlink(outside, data / "link");
    fs::create_directories(tmp_ / "elsewhere");
    ::chmod((tmp_ / "elsewhere").c_str(), 0755);
    fs::create_directory_symlink(tmp_ / "elsewhere", data / "folder-link");
    for (const auto& p : {data, data / "recordings", data / "recordings" / "allday", data / "recordings" / "allday" / "pieces"})
        ::chmod(p.c_str(), 0755);
    ::chmod((data / "shut").c_str(), 0311);  // others could reach in; even its owner could not list it

    // The folder at 0311 gives its owner no right to read it, so its mode has to be changed before
    // it is listed; otherwise inside.ogg would not be found.
    auto changed = close_to_others(data);
    ASSERT_TRUE(changed) << changed.error();
    // Five folders and four files: dictations.jsonl, m.ogg, 1.ogg and inside.ogg. already.ogg was
    // at 0600 and the two links are left alone, so they do not count.
    EXPECT_EQ(*changed, 9u);
    for (const auto& p : {data, data / "recordings", data / "recordings" / "allday", data / "recordings" / "allday" / "pieces",
                          data / "shut"})
        EXPECT_EQ(mode_of(p), 0700u) << p;
    for (const auto& p : {data / "dictations.jsonl", data / "recordings" / "m.ogg", data / "recordings" / "already.ogg",
                          data / "recordings" / "allday" / "pieces" / "1.ogg", data / "shut" / "inside.ogg"})
        EXPECT_EQ(mode_of(p), 0600u) << p;
    EXPECT_EQ(mode_of(outside), 0644u) << "a link is not followed";
    EXPECT_EQ(mode_of(tmp_ / "elsewhere"), 0755u) << "nor is a link to a folder";

    // A second walk finds nothing to change, which makes it fit to run at every start. A missing
    // folder is a success with a count of 0, while a plain file in its place is an error.
    auto again = close_to_others(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    auto none = close_to_others(tmp_ / "no-such-folder");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(close_to_others(outside)) << "a file is no data folder";
}

TEST_F(PrivateFiles, ADataFolderThatIsALinkClosesTheFolderItNames) {
    fs::create_directories(tmp_ / "disk" / "recordings");
    ::chmod((tmp_ / "disk").c_str(), 0755);
    make_file(tmp_ / "disk" / "recordings" / "m.ogg", 0644);
    // Only the starting path may be a link that is followed; links found inside the tree are not.
    // The modes are checked under disk, since mode_of on the link would give the link's own mode.
    fs::create_directory_symlink(tmp_ / "disk", tmp_ / "data");
    auto changed = close_to_others(tmp_ / "data");
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(mode_of(tmp_ / "disk"), 0700u);
    EXPECT_EQ(mode_of(tmp_ / "disk" / "recordings" / "m.ogg"), 0600u);
}

}  // namespace
}  // namespace mivo
