// Every writer of the data folder leaves what it makes to the person alone (folders 0700, files
// 0600) under the usual umask 022, which would leave them readable by every user of the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/tray_after_update_marker.hpp"
#include "codec/ogg_opus/file_handle.hpp"
#include "capture/encode/piece_files.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"
#include "dictation/delivery/imports.hpp"
#include "dictation/engine/journal.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

namespace fs = std::filesystem;

// Runs a table of writers, each in a data folder that does not exist yet, then walks the whole
// tree the writer left and checks the mode of every entry. A writer gets only the folder's path,
// so making that folder belongs to its case. The umask holds for the whole process: it is set
// before the first case and put back after the last.
TEST(PrivateData, EveryWriterMakesFilesForTheOwnerOnly) {
    const mode_t old_umask = ::umask(022);
    VirtualClock clock(1'800'000'000'000);
    struct Case {
        const char* what;
        std::function<void(const fs::path& data)> write;
    } cases[] = {
        {"a state file written atomically", [](const fs::path& data) {
             std::error_code ec;
             make_private_folders(data, ec);
             ASSERT_TRUE(write_file_atomic(data / "window-state.json", "{}"));
         }},
        {"an all-day piece and its folders", [&](const fs::path& data) {
             auto piece = capture::open_piece(allday_pieces_dir(data), 1, clock);
             ASSERT_TRUE(piece) << piece.error();
         }},
        {"a recording", [](const fs::path& data) {
             // Under umask 022 these folders come out as 0755, so both are narrowed by hand; this
             // case is about the mode of the file alone.
             fs::create_directories(recordings_dir(data));
             ::chmod(recordings_dir(data).c_str(), 0700);
             ::chmod(data.c_str(), 0700);
             ASSERT_TRUE(codec::FileHandle::create_new(recordings_dir(data) / "m.ogg"));
         }},
        {"the dictation journal", [](const fs::path& data) {
             records::MarkRecord mark;
             mark.id = "18bcfe56800-d7";
             mark.at = "2027-01-15T08:00:00Z";
             ASSERT_TRUE(dictation::append_dictation_record_mark(data, mark));
         }},
        {"the imports folder", [](const fs::path& data) { ASSERT_TRUE(dictation::imports_dir_created(data)); }},
        {"the come-back marker", [](const fs::path& data) {
             write_come_back_marker(data / std::string(kComeBackMarkerName), "0.2.254");
             ASSERT_TRUE(fs::exists(data / std::string(kComeBackMarkerName)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = testing::fresh_temp_dir("mivo-private-data");
        const fs::path data = home / "app.mivo.desktop";
        // An ASSERT that fails inside a writer returns from that lambda only, so the checks below
        // still run on whatever it left.
        c.write(data);
        struct stat top {};
        ASSERT_EQ(::stat(data.c_str(), &top), 0);
        EXPECT_EQ(top.st_mode & 0777, 0700u) << data;
        std::size_t seen = 0;
        for (const auto& e : fs::recursive_directory_iterator(data)) {
            struct stat st {};
            // lstat looks at the entry itself, so a symbolic link is judged by its own mode and
            // not by its target's.
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
            ++seen;
        }
        // Without this, a writer that left an empty folder would pass the loop with nothing
        // checked.
        EXPECT_GT(seen, 0u);
        fs::remove_all(home);
    }
    ::umask(old_umask);
}

}  // namespace
}  // namespace mivo::app
