// Data and runtime folders by the XDG rules, the layout of the data folder, private folder creation,
// and the inside-a-folder check.
#include "core/runtime/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // Only the first call for a name records a value. A test that sets XDG_DATA_HOME four
        // times in a loop still gets back what was there before the test, not the value of the
        // previous row.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // The old value is copied into a string because a later setenv or unsetenv may
            // invalidate the pointer from getenv. A variable that was not set is kept as nullopt,
            // so the destructor unsets it instead of leaving it empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // Null unsets the variable, while "" sets it to an empty value. The tests rely on these
        // being two different cases.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. remove_all then clears what an earlier run with the same id may have left.
        tmp_ = fs::path(::testing::TempDir()) / ("data_dir_test_" + std::to_string(::getpid()));
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
        // canonical needs an existing path, so it comes after the creation. It makes tmp_ absolute
        // and free of links, which matters because tests put paths below it into the XDG
        // variables, where a relative value is ignored.
        tmp_ = fs::canonical(tmp_);
    }
    void TearDown() override { fs::remove_all(tmp_); }
    fs::path tmp_;
    // Destroyed with the fixture, after TearDown, so the environment is restored even when an
    // ASSERT ends the test early.
    EnvGuard env_;
};

TEST_F(DataDir, FollowsXdgDataHomeAndIgnoresEmptyOrRelativeValues) {
    env_.set("HOME", "/home/someone");
    struct Row {
        const char* xdg;
        const char* want;
    };
    const Row rows[] = {
        {"/srv/data", "/srv/data/app.mivo.desktop"},
        {nullptr, "/home/someone/.local/share/app.mivo.desktop"},
        {"", "/home/someone/.local/share/app.mivo.desktop"},
        {"relative/data", "/home/someone/.local/share/app.mivo.desktop"},
    };
    for (const Row& r : rows) {
        env_.set("XDG_DATA_HOME", r.xdg);
        auto d = mivo::data_dir();
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(*d, fs::path(r.want)) << (r.xdg ? r.xdg : "(unset)");
    }
}

TEST_F(DataDir, RuntimeDirFollowsXdgRuntimeDirOrFallsBackToTmp) {
    env_.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(mivo::runtime_dir(), fs::path("/run/user/1000/app.mivo.desktop"));
    // The user id in the name gives each user a separate folder below the shared /tmp.
    const fs::path fallback = "/tmp/app.mivo.desktop-" + std::to_string(::getuid());
    env_.set("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(mivo::runtime_dir(), fallback);
    env_.set("XDG_RUNTIME_DIR", "run/relative");
    EXPECT_EQ(mivo::runtime_dir(), fallback);
}

TEST_F(DataDir, LayoutOfTheDataFolder) {
    const fs::path d = "/data";
    EXPECT_EQ(mivo::recordings_dir(d), "/data/recordings");
    EXPECT_EQ(mivo::allday_dir(d), "/data/recordings/allday");
    EXPECT_EQ(mivo::allday_pieces_dir(d), "/data/recordings/allday/pieces");
    EXPECT_EQ(mivo::allday_meetings_dir(d), "/data/recordings/allday/meetings");
    EXPECT_EQ(mivo::allday_segments_dir(d), "/data/recordings/allday/segments");
    EXPECT_EQ(mivo::day_journal_path(d), "/data/recordings/allday/day.json");
    EXPECT_EQ(mivo::last_words_dir(d), "/data/recordings/last-words");
    EXPECT_EQ(mivo::dictations_dir(d), "/data/dictations");
    EXPECT_EQ(mivo::dictation_journal_path(d), "/data/dictations.jsonl");
    EXPECT_EQ(mivo::imports_dir(d), "/data/imports");
    EXPECT_EQ(mivo::uploads_dir(d), "/data/uploads");
}

TEST_F(DataDir, EnsureCreatesPrivateFolders) {
    env_.set("XDG_DATA_HOME", (tmp_ / "share").c_str());
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "run").c_str());
    auto d = mivo::ensure_data_dir();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, tmp_ / "share" / "app.mivo.desktop");
    auto r = mivo::ensure_runtime_dir();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, tmp_ / "run" / "app.mivo.desktop");
    // The parents "share" and "run" did not exist before the calls either, so they are held to the
    // same private mode as the folders inside them.
    for (const fs::path& p : {tmp_ / "share", *d, tmp_ / "run", *r}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        // The mask drops the file type bits and leaves the permissions. A plain mkdir with mode
        // 0777 under a umask of 022 would give 0755 and fail here.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_TRUE(mivo::ensure_data_dir());  // again: already there
}

TEST_F(DataDir, PrivateFolderRefusesALinkAndAFileAndClosesAnOpenFolder) {
    // The link leads to a real folder, so a check that follows links would accept it. The refusal
    // has to come from looking at the link itself.
    fs::create_directory(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "planted");
    auto s = mivo::ensure_private_dir(tmp_ / "planted");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "\"" + (tmp_ / "planted").string() + "\" is a link or a file, not a folder");

    std::ofstream(tmp_ / "a-file") << "x";
    EXPECT_FALSE(mivo::ensure_private_dir(tmp_ / "a-file"));

    fs::create_directory(tmp_ / "open");
    // Starts at 0777. The call must succeed on the existing folder and narrow it to 0700.
    fs::permissions(tmp_ / "open", fs::perms::all);
    ASSERT_TRUE(mivo::ensure_private_dir(tmp_ / "open"));
    EXPECT_EQ(fs::status(tmp_ / "open").permissions(), fs::perms::owner_all);
}

TEST_F(DataDir, PathInside) {
    const fs::path base = tmp_ / "data";
    fs::create_directories(base / "recordings");
    fs::create_directories(tmp_ / "outside");
    std::ofstream(base / "recordings" / "a.ogg") << "x";
    fs::create_directory_symlink(tmp_ / "outside", base / "link-out");
    fs::create_directory_symlink(base / "recordings", tmp_ / "link-in");

    struct Row {
        fs::path p;
        bool inside;
    };
    // Several paths do not exist, so the answer cannot depend on resolving the whole path on disk.
    // In "missing/../link-out/x" the ".." cancels the absent folder, which leaves base/link-out/x,
    // and the link then leads to tmp_/outside: not inside.
    const Row rows[] = {
        {base / "recordings" / "a.ogg", true},
        {base / "recordings" / "not-yet.ogg", true},
        {base / "new-folder" / "deeper" / "x.ogg", true},
        {base / "recordings" / ".." / "recordings" / "a.ogg", true},
        {tmp_ / "link-in" / "a.ogg", true},  // a link from outside that leads in
        {base, false},                        // the folder itself is not inside
        {base / ".", false},
        {base / "recordings" / ".." / "..", false},
        {base / ".." / "outside" / "x", false},
        {base / "link-out" / "x", false},        // a link that leads out
        {base / "missing" / ".." / "link-out" / "x", false},
        {base / "missing" / ".." / ".." / "outside", false},
        {tmp_ / "data-sibling" / "x", false},  // a name that merely starts like the base
        {"/etc/passwd", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(mivo::path_inside(base, r.p), r.inside) << r.p;
    // A trailing slash on the base must not change the answer, and an empty base contains nothing.
    EXPECT_TRUE(mivo::path_inside(base.string() + "/", base / "recordings"));
    EXPECT_FALSE(mivo::path_inside("", base));
}

}  // namespace
