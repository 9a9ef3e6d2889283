// A registry's commands called as a page calls them: the simulated shell's bridge, a gate that lets
// the main window call everything, the program's dispatcher over the registry and its pools. What
// a call answers is what a page would be given. For tests and benchmarks of one subsystem's
// commands (the capture's: tests/capture/plugin, bench/plugin).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/task_pool.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/command_table.hpp"
#include "platform/shell/sim/sim_backend.hpp"

namespace mivo::test_support {

// The main window may call every command.
class MainWindowGate final : public shell::CommandGate {
public:
    Result<nlohmann::json> check(std::string_view window, std::string_view command) override {
        if (window == "main") return nlohmann::json();
        return fail("Command " + std::string(command) + " not allowed by ACL");
    }
    Status add_capability(std::string_view) override { return fail("this gate takes no capabilities"); }
};

class CommandRoad {
public:
    explicit CommandRoad(shell::CommandRegistry registry) {
        auto dispatcher = std::make_shared<app::Dispatcher>(std::move(registry), pool_);
        auto built = shell::AppBuilder()
                         .invoke_handler(app::invoke_handler(dispatcher))
                         .command_gate(std::make_shared<MainWindowGate>())
                         .build(sim_);
        if (!built) {
            ready_ = fail(built.error());
            return;
        }
        app_ = std::move(*built);
        shell::WindowConfig main;
        main.label = "main";
        if (auto w = app_->build_window(main); !w) ready_ = fail(w.error());
    }
    ~CommandRoad() {
        pool_->stop();
        app_.reset();
    }
    CommandRoad(const CommandRoad&) = delete;
    CommandRoad& operator=(const CommandRoad&) = delete;

    // Whether the shell and its main window were built.
    const Status& ready() const { return ready_; }

    // Calls `command` from the main window: the answer's JSON text, or its failure.
    Result<std::string> call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        if (!ready_) return fail(ready_.error());
        const auto id = sim_->call("main", command, args);
        app_->run_pending();
        auto answer = sim_->wait_answer(id, std::chrono::seconds(60));
        if (!answer) return fail("no answer to " + command + " within a minute");
        switch (answer->kind) {
            case shell::Answer::Kind::json_text: return answer->text;
            case shell::Answer::Kind::json: return answer->value.dump();
            case shell::Answer::Kind::failure: return fail(answer->failure);
            case shell::Answer::Kind::bytes: break;
        }
        return fail("the answer to " + command + " is raw bytes");
    }

private:
    Status ready_;
    std::shared_ptr<shell::SimBackend> sim_ = std::make_shared<shell::SimBackend>();
    std::shared_ptr<app::TaskPool> pool_ = std::make_shared<app::TaskPool>(2);
    std::unique_ptr<shell::App> app_;
};

}  // namespace mivo::test_support
