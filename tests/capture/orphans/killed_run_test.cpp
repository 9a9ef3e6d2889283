// A recording process killed mid-recording: a child process starts a note through the process's note
// keeper (with the heartbeat thread and the panic hook running), writes an unfinished recording and
// is killed with SIGKILL. The next scan lists the file, unsealed, with how the run ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "capture/lastwords/last_words.hpp"
#include "capture/lastwords/session_end.hpp"
#include "capture/orphans/scan_orphans.hpp"
#include "core/runtime/fault.hpp"
#include "core/runtime/named_thread.hpp"
#include "tests/capture/lastwords/temp_folder.hpp"
#include "tests/capture/orphans/ogg_pages.hpp"

namespace mivo::orphans {
namespace {

namespace fs = std::filesystem;

// The system's clocks seen `ahead` later, so that the killed run's last heartbeat is old enough.
class LaterClock final : public Clock {
public:
    explicit LaterClock(Nanos ahead) : ahead_(ahead) {}
    std::int64_t wall_ms() const override {
        return system_clock().wall_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(ahead_).count();
    }
    Nanos awake() const override { return system_clock().awake() + ahead_; }
    Nanos boot() const override { return system_clock().boot() + ahead_; }
    void sleep_for(Nanos) override {}
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos d,
                    const std::function<bool()>& p) override {
        return system_clock().wait_until(lk, cv, d, p);
    }

private:
    Nanos ahead_;
};

class NothingInTheLog final : public lastwords::CrashLog {
public:
    lastwords::EventLogAnswer query_app_crash_events(std::uint32_t pid, double, double) override {
        pids.push_back(pid);
        return {lastwords::EventLogAnswer::Kind::NothingFound, ""};
    }
    std::vector<std::uint32_t> pids;
};

// How the recording child fails before it is killed.
enum class ChildFailure { none, library_exception, own_fault };

// The child's own fault, and the line its "panic" entry names.
const std::uint_least32_t g_fault_line = std::source_location::current().line() + 1;
[[noreturn]] void raise_own_fault() { program_fault("mixer lock was poisoned"); }

// Runs the recording child; it writes one byte to the pipe once its note and file are on disk, then
// waits to be killed. Gives the child's pid.
pid_t start_recording_child(const fs::path& recordings, const std::string& stem, ChildFailure failure) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        lastwords::start_last_words_once();
        testing::write_recording(recordings / (stem + ".ogg"), 3, false, 20);
        lastwords::start_last_words(recordings, stem);
        // A thread fails: the runtime reports it and the hook records "panic" in the note.
        if (failure == ChildFailure::library_exception)
            spawn_named("mivo-mic", [] { throw std::runtime_error("the device went away"); }).join();
        if (failure == ChildFailure::own_fault)
            spawn_named("mivo-mic", [] { raise_own_fault(); }).join();
        const char one = 1;
        (void)!::write(ready[1], &one, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
}

void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(KilledRun, NextScanListsTheFileWithHowItsRunEnded) {
    testing::TempFolder dir;
    const pid_t quiet = start_recording_child(dir.path, "killed-meeting", ChildFailure::none);
    ASSERT_GT(quiet, 0);
    const pid_t failed = start_recording_child(dir.path, "crashed-meeting", ChildFailure::library_exception);
    ASSERT_GT(failed, 0);
    const pid_t faulting = start_recording_child(dir.path, "faulted-meeting", ChildFailure::own_fault);
    ASSERT_GT(faulting, 0);
    kill_child(quiet);
    kill_child(failed);
    kill_child(faulting);

    auto log = std::make_shared<NothingInTheLog>();
    LaterClock later(std::chrono::seconds(40));
    lastwords::SessionEndExplainer explainer(later, log);
    ScanServices services = default_scan_services();
    services.explain = [&](const fs::path& r, std::string_view stem) { return explainer.explain(r, stem); };
    const std::int64_t now_ms = later.wall_ms();
    auto r = scan_orphans(dir.path, {}, now_ms / 1000, static_cast<std::uint32_t>(now_ms % 1000) * 1'000'000, services);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->files.size(), 3u);
    auto file = [&](std::string_view name) -> const records::OrphanFile& {
        for (const auto& f : r->files)
            if (f.name == name) return f;
        ADD_FAILURE() << "no file " << name;
        return r->files[0];
    };

    // A library's exception: the entry names the thread and the failure's text.
    const records::OrphanFile& crashed = file("crashed-meeting");
    EXPECT_FALSE(crashed.sealed);
    EXPECT_EQ(crashed.duration_sec, 2.0);
    ASSERT_TRUE(crashed.ended.has_value());
    EXPECT_EQ(crashed.ended->cause, "crash");
    EXPECT_EQ(crashed.ended->detail, "thread 'mivo-mic' panicked: the device went away");
    EXPECT_FALSE(crashed.ended->during_stop);

    // Our own fault: the entry names the place that raised it.
    const records::OrphanFile& faulted = file("faulted-meeting");
    ASSERT_TRUE(faulted.ended.has_value());
    EXPECT_EQ(faulted.ended->cause, "crash");
    EXPECT_EQ(faulted.ended->detail,
              lastwords::panic_location_detail(std::source_location::current().file_name(), g_fault_line));
    EXPECT_EQ(faulted.ended->detail.value_or(""), "tests/capture/orphans/killed_run_test.cpp:" + std::to_string(g_fault_line));

    const records::OrphanFile& killed = file("killed-meeting");
    EXPECT_FALSE(killed.sealed);
    ASSERT_TRUE(killed.ended.has_value());
    EXPECT_EQ(killed.ended->cause, "killed");
    EXPECT_EQ(killed.ended->detail, std::nullopt);
    EXPECT_EQ(killed.ended->slept_since_sec, std::nullopt);
    EXPECT_THAT(log->pids, ::testing::UnorderedElementsAre(static_cast<std::uint32_t>(failed), static_cast<std::uint32_t>(quiet),
                                                           static_cast<std::uint32_t>(faulting)));

    // The notes of the broken recordings stay for later runs.
    EXPECT_TRUE(fs::exists(dir.path / "last-words" / "killed-meeting.json"));
    EXPECT_TRUE(fs::exists(dir.path / "last-words" / "crashed-meeting.json"));
}

}  // namespace
}  // namespace mivo::orphans
