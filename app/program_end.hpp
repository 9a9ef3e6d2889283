// The program's end once an update is in place, for the parts the program's start makes before the
// application is built (the updater's commands): once bound to the built application, it ends the
// program or starts the new program file; before that, and once let go, it does nothing. The start
// lets it go before the application goes, after the commands have stopped.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/shell/app.hpp"

namespace mivo::app {

class ProgramEnd {
public:
    // `marker`: where a main window the person had closed is noted, for the new program to keep it
    // closed (none: nowhere).
    explicit ProgramEnd(std::function<std::optional<std::filesystem::path>()> marker) : marker_(std::move(marker)) {}

    // `app` from now on (none: nothing); waits for an end under way to be handed to it before.
    void bind(shell::App* app);
    // On the application's main thread: ends with code 0, or (`restart`) notes a closed main window
    // for the new program of `version` and starts it.
    void after_install(bool restart, std::string version) const;

private:
    mutable std::shared_mutex lock_;
    shell::App* app_ = nullptr;
    std::function<std::optional<std::filesystem::path>()> marker_;
};

}  // namespace mivo::app
