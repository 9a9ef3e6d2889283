// The capture's commands called as a page calls them: the simulated shell's bridge, a gate that lets
// the main window call them, the program's dispatcher over a table of the capture's list with the
// registered bodies, and its pools. What a call answers is what a page would be given.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/task_pool.hpp"
#include "capture/plugin/capture_commands.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/sim/sim_backend.hpp"

namespace mivo::capture::plugin::testing {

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
    explicit CommandRoad(CaptureCommandParts parts) {
        auto table = shell::table_of({capture_command_list()});
        EXPECT_TRUE(table.has_value()) << table.error();
        shell::CommandRegistry registry(*table);
        EXPECT_TRUE(register_capture_commands(registry, std::move(parts)).has_value());
        auto dispatcher = std::make_shared<app::Dispatcher>(std::move(registry), pool_);
        auto built = shell::AppBuilder()
                         .invoke_handler(app::invoke_handler(dispatcher))
                         .command_gate(std::make_shared<MainWindowGate>())
                         .build(sim_);
        EXPECT_TRUE(built.has_value()) << built.error();
        app_ = std::move(*built);
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app_->build_window(main).has_value());
    }
    ~CommandRoad() {
        pool_->stop();
        app_.reset();
    }

    // Calls "plugin:capture|<name>" from the main window: the answer's JSON text, or its failure.
    Result<std::string> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        const auto id = sim_->call("main", "plugin:capture|" + std::string(name), args);
        app_->run_pending();
        auto answer = sim_->wait_answer(id, std::chrono::seconds(60));
        if (!answer) return fail("no answer to " + std::string(name) + " within a minute");
        switch (answer->kind) {
            case shell::Answer::Kind::json_text: return answer->text;
            case shell::Answer::Kind::json: return answer->value.dump();
            case shell::Answer::Kind::failure: return fail(answer->failure);
            case shell::Answer::Kind::bytes: break;
        }
        return fail("the answer to " + std::string(name) + " is raw bytes");
    }

private:
    std::shared_ptr<shell::SimBackend> sim_ = std::make_shared<shell::SimBackend>();
    std::shared_ptr<app::TaskPool> pool_ = std::make_shared<app::TaskPool>(2);
    std::unique_ptr<shell::App> app_;
};

// A shared pointer to an object the caller keeps alive (a fixture's member).
template <class T>
std::shared_ptr<T> borrowed(T& value) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

}  // namespace mivo::capture::plugin::testing
