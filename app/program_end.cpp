/*
 * Ends or restarts the program on the application's main thread, as long as an application is
 * bound.
 */
#include "app/program_end.hpp"

#include <mutex>

#include "app/quit_path.hpp"

namespace mivo::app {

void ProgramEnd::bind(shell::App* app) {
    std::unique_lock g(lock_);
    app_ = app;
}

void ProgramEnd::after_install(bool restart, std::string version) const {
    // Held until the task is queued, so bind() cannot take the application away in between.
    std::shared_lock g(lock_);
    if (!app_) return;
    (void)app_->run_on_main([a = app_, restart, version = std::move(version), marker = marker_] {
        if (!restart) return a->exit(0);
        keep_hidden_main_hidden(*a, marker ? marker() : std::nullopt, version);
        a->restart();
    });
}

}  // namespace mivo::app
