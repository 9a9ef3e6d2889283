// A simulated application for the shell's logic: the sim backend, the command gate of the real
// context, Early and a QuitPath on a virtual clock with a scriptable capture, and the dispatcher.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/sim/sim_backend.hpp"
#include "core/runtime/capture_link.hpp"
#include "app/app_events.hpp"
#include "app/command_lists.hpp"
#include "dictation/engine/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/early_events.hpp"
#include "app/quit_path.hpp"
#include "app/run.hpp"
#include "app/shell_commands.hpp"
#include "app/context/policy/app_context.hpp"
#include "app/context/policy/command_policy.hpp"
#include "app/context/policy/permission_catalogue.hpp"

namespace mivo::app::testing {

// A capture whose recording a test opens and closes; the gate byte as the real one.
class FakeCapture final : public CaptureLink {
public:
    std::atomic<bool> recording{false};
    std::atomic<bool> closed{false};
    bool capture_is_active() override { return recording.load(); }
    bool set_capture_flag_once() override {
        if (recording.load() || closed.load()) return false;
        closed.store(true);
        return true;
    }
    bool capture_busy() override { return closed.load(); }
    void take_capture_busy() override { closed.store(false); }
};

class FakeDictation final : public DictationActivity {
public:
    std::atomic<std::uint64_t> presses{0};
    std::atomic<bool> current{false};
    std::atomic<std::int64_t> last_ms{0};
    std::uint64_t presses_in_flight(shell::App&) override { return presses.load(); }
    bool dictation_current(shell::App&) override { return current.load(); }
    std::int64_t last_dictation_ms(shell::App&) override { return last_ms.load(); }
};

inline std::filesystem::path fresh_temp_dir(const std::string& stem) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

struct SimApp {
    VirtualClock clock;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
    std::shared_ptr<shell::SimBackend> sim = std::make_shared<shell::SimBackend>();
    std::filesystem::path dir = fresh_temp_dir("mivo-app-test");
    std::filesystem::path marker = dir / "come-back-to-tray";
    std::filesystem::path program = dir / "mivo";
    std::shared_ptr<context::PolicyGate> gate;
    std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(2);
    std::unique_ptr<shell::App> app;
    std::weak_ptr<QuitPath> quit_path;  // the managed one, for the parts that look at it

    // `extra` adds bodies beside the shell's own.
    explicit SimApp(std::function<void(shell::CommandRegistry&)> extra = {}) {
        auto cat = context::make_permission_catalogue();
        gate = std::make_shared<context::PolicyGate>(cat, *context::resolve_builtin_policy(cat));
        QuitPathParts parts;
        parts.clock = &clock;
        parts.capture = capture;
        parts.dictation = dictation;
        parts.marker_path = [m = marker] { return std::optional<std::filesystem::path>(m); };
        parts.program_file = [p = program]() -> Result<std::filesystem::path> { return p; };
        { std::ofstream(program) << "program"; }
        shell::CommandRegistry registry(command_table());
        EXPECT_TRUE(register_shell_commands(registry).has_value());
        if (extra) extra(registry);
        auto dispatcher = std::make_shared<Dispatcher>(std::move(registry), pool);
        shell::AppBuilder b;
        b.manage(std::make_shared<Early>());
        auto quit_state = std::make_shared<QuitPath>(parts);
        quit_path = quit_state;
        b.manage(std::move(quit_state));
        b.invoke_handler(invoke_handler(dispatcher));
        b.on_window_event(on_main_window_event);
        b.command_gate(gate);
        auto built = b.build(sim);
        EXPECT_TRUE(built.has_value());
        app = std::move(*built);
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app->build_window(main).has_value());
    }
    ~SimApp() {
        pool->stop();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    QuitPath& quit() { return app->state<QuitPath>(); }
    shell::Window window(const std::string& label) { return *app->window(label); }
    bool visible(const std::string& label) { return *window(label).is_visible(); }

    // Calls a command as a page of `label` and answers once it has come (tasks included).
    shell::Answer call(const std::string& label, const std::string& command,
                       nlohmann::json args = nlohmann::json::object()) {
        auto id = sim->call(label, command, std::move(args));
        app->run_pending();
        auto a = sim->wait_answer(id, std::chrono::seconds(10));
        EXPECT_TRUE(a.has_value()) << command;
        return a.value_or(shell::Answer::fail("no answer"));
    }
    shell::Answer call_bytes(const std::string& label, const std::string& command, shell::Bytes bytes) {
        auto id = sim->call_bytes(label, command, std::move(bytes));
        app->run_pending();
        auto a = sim->wait_answer(id, std::chrono::seconds(10));
        return a.value_or(shell::Answer::fail("no answer"));
    }
    // Events the pages of `label` received with this name, payloads in order.
    std::vector<nlohmann::json> events(const std::string& label, const std::string& name) {
        std::vector<nlohmann::json> out;
        for (auto& e : sim->events(label))
            if (e.event == name) out.push_back(e.payload);
        return out;
    }
    // The same as the bytes the pages received.
    std::vector<std::string> event_texts(const std::string& label, const std::string& name) {
        std::vector<std::string> out;
        for (auto& e : sim->events(label))
            if (e.event == name) out.push_back(e.payload_text);
        return out;
    }
};

// A dictation engine made before the application, as the program's start makes it, its events going
// to `events`: bound to the application from now on; at the end the engine goes (its threads joined),
// then the events are let go, before the application (declare it after the SimApp).
class EngineBound {
public:
    EngineBound(std::shared_ptr<AppEvents> events, std::shared_ptr<dictation::EngineSlot> engine, shell::App& app)
        : events_(std::move(events)), engine_(std::move(engine)) {
        events_->bind(&app);
    }
    ~EngineBound() {
        engine_->reset();
        events_->bind(nullptr);
    }
    EngineBound(const EngineBound&) = delete;
    EngineBound& operator=(const EngineBound&) = delete;

private:
    std::shared_ptr<AppEvents> events_;
    std::shared_ptr<dictation::EngineSlot> engine_;
};

// `events` bound to the application from now on, let go at the end (declare it after the SimApp).
class EventsBound {
public:
    EventsBound(std::shared_ptr<AppEvents> events, shell::App& app) : events_(std::move(events)) { events_->bind(&app); }
    ~EventsBound() { events_->bind(nullptr); }
    EventsBound(const EventsBound&) = delete;
    EventsBound& operator=(const EventsBound&) = delete;

private:
    std::shared_ptr<AppEvents> events_;
};

// Engine parts whose events go to `events`, on the audio layer `sound`.
inline dictation::EngineParts engine_parts_to(const std::shared_ptr<AppEvents>& events, std::shared_ptr<audio::Backend> sound,
                                              dictation::EngineParts parts = {}) {
    parts.sound = std::move(sound);
    parts.emit = [events](std::string_view event, std::string_view payload) { events->emit_text(event, payload); };
    return parts;
}

}  // namespace mivo::app::testing
