// Inside of App, shared by app.cpp and app_builder.cpp. Not for application code.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/shell/app.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/backend.hpp"

namespace mivo::shell {

// The state behind App and, as BackendHost, the object the backend is started with.
// AppBuilder::build fills the plain settings before the App exists. Members are destroyed in
// reverse order, so listeners, queued tasks and states are released before the backend reference.
struct App::Impl final : BackendHost {
    App* app = nullptr;
    std::string identifier;
    std::vector<std::string> args;
    std::vector<std::string> restart_args;
    std::vector<Plugin> plugins;
    CommandHandler invoke;
    SetupHook setup;
    std::vector<WindowEventHandler> window_handlers;
    std::shared_ptr<CommandGate> gate;
    std::vector<WindowConfig> start_windows;
    std::shared_ptr<Backend> backend;

    mutable std::mutex states_lock;
    // The key must be the typeid of the stored value, since App::try_state casts the void pointer
    // back on that basis alone. The shared_ptr keeps the deleter of the original type.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    // Event loop.
    std::mutex loop_lock;
    std::condition_variable loop_cv;
    std::deque<std::function<void()>> tasks;
    bool loop_ended = false;
    // Callers of run_on_main between queueing their task and waking the loop; the App waits for
    // them to leave before it is destroyed.
    int posting = 0;
    std::condition_variable posting_done;
    // Empty until an exit is asked for; 0 is a code like any other. AppBuilder::build checks it
    // before each plugin hook.
    std::optional<int> exit_code;
    bool restart = false;
    std::once_flag stopped;

    // Native listeners.
    std::mutex listeners_lock;
    // Ordered by id, so a walk goes from the lowest id to the highest.
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
    ListenerId next_listener = 1;

    // BackendHost
    void page_call(CommandCall call) override;
    void page_emit(std::string_view from_window, std::string event, nlohmann::json payload,
                   std::optional<std::string> to) override;
    Status check_access(std::string_view window, std::string_view command) override;
    void window_event(std::string label, WindowEvent event) override;

    // Unlike check_access, a success here carries a JSON value, not just the permission.
    Result<nlohmann::json> access(std::string_view window, std::string_view command);
    void dispatch(CommandCall& call);
    void handle_window_event(const std::string& label, WindowEvent event);
    // Returns copies, so the caller's list stays usable when listeners changes meanwhile.
    std::vector<EventListener> listeners_of(const std::string& event);
    void notify_listeners(const std::string& event, nlohmann::json payload);
    void notify_listeners_text(const std::string& event, std::string_view payload_json);
    Status destroy(const std::string& label);
    bool exiting();
    void stop_backend();
};

}  // namespace mivo::shell
