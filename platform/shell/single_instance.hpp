// One running copy per user session. The first copy holds a lock (flock on "one-copy.lock") and
// listens on a unix socket ("single-instance.sock", mode 0600) in the program's run-time folder;
// a later copy finds the lock held, waits for the first copy's socket, hands it its arguments and
// working folder, and learns whether the first copy took them and, when the first copy's windows are
// pages in a browser, the address of its main page.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app_builder.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::shell {

// What a launch hands over: its arguments (the program first) and its working folder.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Launch&) const = default;
};
Launch this_launch(int argc, char** argv);

// Asks look() until it answers true or `limit` of awake time has passed, sleeping `poll` between;
// the deadline is tested before every look (10 s at 50 ms: at most 200 looks).
bool wait_for(Clock& clock, Nanos limit, Nanos poll, const std::function<bool()>& look);

// Message of a hand-over on the socket (also used by tests).
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(std::string_view bytes);

class SingleInstance {
public:
    // Takes the lock in `folder` without waiting. Fails only when the lock file cannot be opened
    // or locked for another reason than another copy holding it.
    static Result<std::unique_ptr<SingleInstance>> open(const std::filesystem::path& folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Whether this copy holds the lock.
    bool first() const { return first_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Whether a copy listens on the socket now (connects and leaves at once).
    bool first_answers() const;
    // A later copy's wait for the first copy's socket: every 50 ms for 10 s by default.
    bool wait_for_first(Clock& clock, Nanos limit = std::chrono::seconds(10),
                        Nanos poll = std::chrono::milliseconds(50)) const;
    // Hands this launch to the copy that listens; answers whether it took it within `limit`. When it
    // did, *answer (if given) receives what the first copy said back (empty when it said nothing).
    bool hand_over(const Launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(5),
                   std::string* answer = nullptr) const;

    // The first copy: listens on its own thread and calls on_launch (on that thread) for each launch
    // handed over by a copy of the same user; `answer` (on that thread too, may be empty) gives the
    // text the later copy receives with the acknowledgement. Fails when this copy does not hold the lock.
    Status serve(std::function<void(Launch)> on_launch, std::function<std::string()> answer = {});
    // Whether this copy's listener runs (the setup step's ownership check).
    bool serving() const;
    void stop();

private:
    SingleInstance() = default;
    struct Listener;
    bool first_ = false;
    int lock_fd_ = -1;
    std::filesystem::path socket_path_;
    std::unique_ptr<Listener> listener_;
};

// The single-instance facility as a plugin (register it first). In the first copy its setup hook
// starts listening and hands each later launch to on_second_copy on the event loop, answering with
// the address of the window `main_window` when the backend serves its page to a browser; in a later
// copy it hands `launch` over and, when the first copy took it, says on standard error where the
// running copy's main page is (when it answered one: a shell with windows of its own brings the
// window forward instead) and ends this application with code 0 (App::exit); when nobody took it,
// the copy goes on without serving, for the setup step to end it.
Plugin single_instance_plugin(std::shared_ptr<SingleInstance> instance, Launch launch,
                              std::function<void(App&, Launch)> on_second_copy, std::string main_window = "main");

// The line a later copy writes when the running copy answered the address of its main page.
std::string already_runs_line(std::string_view main_page);

}  // namespace mivo::shell
