// The capture's commands called as a page calls them, "plugin:capture|<name>", on the road of every
// command (tests/support/command_road.hpp).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/plugin/capture_commands.hpp"
#include "tests/support/command_road.hpp"

namespace mivo::capture::plugin::testing {

class CaptureRoad {
public:
    explicit CaptureRoad(CaptureCommandParts parts) : road_(registry_of(std::move(parts))) {
        EXPECT_TRUE(road_.ready().has_value()) << road_.ready().error();
    }
    Result<std::string> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        return road_.call("plugin:capture|" + std::string(name), args);
    }

private:
    static shell::CommandRegistry registry_of(CaptureCommandParts parts) {
        auto table = shell::table_of({capture_command_list()});
        EXPECT_TRUE(table.has_value()) << table.error();
        shell::CommandRegistry registry(*table);
        EXPECT_TRUE(register_capture_commands(registry, std::move(parts)).has_value());
        return registry;
    }
    test_support::CommandRoad road_;
};

// A shared pointer to an object the caller keeps alive (a fixture's member).
template <class T>
std::shared_ptr<T> borrowed(T& value) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

}  // namespace mivo::capture::plugin::testing
