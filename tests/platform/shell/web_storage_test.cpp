// The web engine's storage and cache folders: where they lie, and that no other user can read what
// the pages keep there (the sign-in's token above all), whatever the umask and whatever an older run
// left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/shell/web_storage.hpp"

namespace fs = std::filesystem;
using namespace mivo::shell;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// Sets an environment variable for the test's length (nullptr: unset), then puts it back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class WebStorage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-web-storage-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_umask_ = ::umask(022);  // the usual one: what is made without care is 0755 and 0644
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void file(const fs::path& p, unsigned mode) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
    }
    fs::path dir_;
    mode_t old_umask_ = 022;
};

}  // namespace

TEST_F(WebStorage, LieUnderTheXdgFoldersOrTheHome) {
    const std::string home = (dir_ / "home").string();
    struct Case {
        const char* data_home;
        const char* cache_home;
        fs::path data;
        fs::path cache;
    };
    const Case cases[] = {
        {"/x/data", "/x/cache", "/x/data/mivo", "/x/cache/mivo"},
        {nullptr, nullptr, fs::path(home) / ".local/share/mivo", fs::path(home) / ".cache/mivo"},
        {"", "", fs::path(home) / ".local/share/mivo", fs::path(home) / ".cache/mivo"},
        {"relative/data", "relative/cache", fs::path(home) / ".local/share/mivo", fs::path(home) / ".cache/mivo"},
    };
    EnvVar h("HOME", home.c_str());
    for (const auto& c : cases) {
        EnvVar d("XDG_DATA_HOME", c.data_home);
        EnvVar k("XDG_CACHE_HOME", c.cache_home);
        auto folders = web_storage_folders("mivo");
        ASSERT_TRUE(folders.has_value());
        EXPECT_EQ(folders->data, c.data) << (c.data_home ? c.data_home : "(unset)");
        EXPECT_EQ(folders->cache, c.cache) << (c.cache_home ? c.cache_home : "(unset)");
    }
}

TEST_F(WebStorage, NewFoldersAreMadeClosedToOthers) {
    const WebStorageFolders f{dir_ / "data" / "mivo", dir_ / "cache" / "mivo"};
    EXPECT_TRUE(make_web_storage_private(f).empty());
    EXPECT_EQ(mode_of(f.data), 0700u);
    EXPECT_EQ(mode_of(f.cache), 0700u);
    // Made again at the next start: nothing to say, nothing changes.
    EXPECT_TRUE(make_web_storage_private(f).empty());
    EXPECT_EQ(mode_of(f.data), 0700u);
}

TEST_F(WebStorage, AnOlderRunsOpenTreeIsClosedAndTheDesktopsFilesBesideItAreLeftReadable) {
    const fs::path data = dir_ / "data", cache = dir_ / "cache";
    const WebStorageFolders f{data / "mivo", cache / "mivo"};
    // As the engine left them under umask 022: the pages' storage with the sign-in's token.
    const fs::path stored = f.data / "localstorage" / "mivo-ui_app_0.localstorage";
    for (const char* end : {"", "-wal", "-shm"}) file(stored.string() + end, 0644);
    file(f.data / "hsts-storage.sqlite", 0644);
    file(f.cache / "WebKitCache" / "Version 17" / "salt", 0644);
    for (const fs::path& folder : {f.data, f.data / "localstorage", f.cache, f.cache / "WebKitCache"}) ::chmod(folder.c_str(), 0755);
    // What the desktop must read lies beside it.
    const fs::path icon = data / "icons" / "hicolor" / "scalable" / "apps" / "app.mivo.desktop.svg";
    const fs::path entry = data / "applications" / "mivo.desktop";
    file(icon, 0644);
    file(entry, 0644);

    EXPECT_TRUE(make_web_storage_private(f).empty());
    for (const fs::path& folder : {f.data, f.data / "localstorage", f.cache, f.cache / "WebKitCache", f.cache / "WebKitCache" / "Version 17"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const char* end : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(stored.string() + end), 0600u) << end;
    EXPECT_EQ(mode_of(f.data / "hsts-storage.sqlite"), 0600u);
    EXPECT_EQ(mode_of(icon), 0644u);
    EXPECT_EQ(mode_of(entry), 0644u);
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(mode_of(data / "icons"), 0755u);
}

TEST_F(WebStorage, AFolderThatCannotBeMadeIsSaidAndTheOtherIsMadeStill) {
    file(dir_ / "data", 0644);  // a file where the data home should be
    const WebStorageFolders f{dir_ / "data" / "mivo", dir_ / "cache" / "mivo"};
    const auto trouble = make_web_storage_private(f);
    ASSERT_EQ(trouble.size(), 1u);
    EXPECT_NE(trouble[0].find("could not make the folder of the pages' storage \"" + f.data.string() + "\": "), std::string::npos)
        << trouble[0];
    EXPECT_EQ(mode_of(f.cache), 0700u);
}
