// The one quit path: every request to end the program, restart it or let an update install go ahead
// comes here (the tray's "quit", the pages' request_* commands, the delayed quit after an install
// offer). It refuses while a recording is open or within 30 whole seconds of an opened handover
// (showing the main window and emitting "mivo://tray" "quit-while-recording", silent for an idle
// install); a quit with an armed update becomes an install ("mivo://install-update" "quit") and the
// program exits 5 s later unless the pages reported the install running.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.hpp"
#include "core/runtime/capture_link.hpp"
#include "app/dictation_link.hpp"
#include "app/quit_guards.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::string_view kTrayEvent = "mivo://tray";
inline constexpr std::string_view kQuitWhileRecording = "quit-while-recording";
inline constexpr std::string_view kInstallUpdateEvent = "mivo://install-update";
inline constexpr std::chrono::seconds kInstallQuitDelay{5};
// How long an idle install may go unreported before the capture and dictation are released again.
inline constexpr std::chrono::seconds kIdleInstallReportLimit{120};
inline constexpr std::int64_t kIdleAfterDictationMs = 29'999;  // elapsed at or below this: too soon

enum class QuitKind { Quit, Restart, Press, Idle };

struct QuitReason {
    QuitKind kind = QuitKind::Quit;
    std::string version;  // Idle only
    static QuitReason quit() { return {QuitKind::Quit, {}}; }
    static QuitReason restart() { return {QuitKind::Restart, {}}; }
    static QuitReason press() { return {QuitKind::Press, {}}; }
    static QuitReason idle(std::string version) { return {QuitKind::Idle, std::move(version)}; }
};

struct QuitPathParts {
    Clock* clock = nullptr;  // default: the system clock
    std::shared_ptr<CaptureLink> capture;           // default: GateOnlyCapture
    std::shared_ptr<DictationActivity> dictation;   // default: IdleDictation
    // The come-back marker's path; default: come_back_to_tray().
    std::function<std::optional<std::filesystem::path>()> marker_path;
    // The running program file; default: the link /proc/self/exe points at.
    std::function<Result<std::filesystem::path>()> program_file;
    // The running version, which a restart without an update starts again.
    std::string version;
};

// A managed state of the App; one per process.
class QuitPath {
public:
    explicit QuitPath(QuitPathParts parts = {});
    ~QuitPath();
    QuitPath(const QuitPath&) = delete;
    QuitPath& operator=(const QuitPath&) = delete;

    QuitFlags flags;
    Handover handover;
    QuitGuards guards;

    void set_dictation(std::shared_ptr<DictationActivity> dictation);

    // Answers true when it went ahead (an exit or restart was asked of the shell, or an install began).
    bool handle_quit_request(shell::App& app, QuitReason reason);
    void refuse_quit(shell::App& app, QuitKind kind);
    // Emits "mivo://install-update" with `how`; for "quit" starts the delayed quit thread.
    void start_update_install(shell::App& app, std::string_view how);
    // The body of update_install_running.
    void update_install_running(bool running);
    // The body of request_restart: the program file must still be there.
    Status request_restart(shell::App& app);

    Clock& clock() const { return *clock_; }
    // The come-back marker's path, and its deletion (failures ignored).
    std::optional<std::filesystem::path> marker_path() const { return marker_path_(); }
    void delete_marker() const;
    // Delayed quit threads started and not yet finished (tests).
    int quit_threads_running() const;

private:
    bool idle_install(shell::App& app, const std::string& version);
    void quit_after_install_delay(shell::App& app);
    void release_unreported_idle_install();

    Clock* clock_;
    std::function<std::optional<std::filesystem::path>()> marker_path_;
    std::function<Result<std::filesystem::path>()> program_file_;
    std::string version_;
    mutable std::mutex dictation_lock_;
    std::shared_ptr<DictationActivity> dictation_;

    mutable std::mutex thread_lock_;
    std::condition_variable thread_cv_;
    bool stopping_ = false;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

// The program file this process was started from (the path an update replaces).
Result<std::filesystem::path> running_program_file();

// What a restart starts the program with: the launch arguments without their "mivo:" links, which
// the pages were handed once already.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);
// Before a restart into `version`: a main window that is hidden now stays hidden in the program that
// starts (the come-back marker at `marker` names that version); a shown one leaves no marker.
void keep_hidden_main_hidden(shell::App& app, const std::optional<std::filesystem::path>& marker,
                             std::string_view version);

}  // namespace mivo::app
