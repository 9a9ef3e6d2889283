#include "app/windows/main_window.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/diag.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::app::windows {

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

WindowStateStore WindowStateStore::in_data_folder() {
    auto dir = data_dir();
    if (!dir) return WindowStateStore(std::nullopt);
    return WindowStateStore(*dir / "window-state.json");
}

Status WindowStateStore::save(shell::App& app) const {
    if (!file_) return fail("there is no data folder");
    auto main = app.window("main");
    if (!main) return fail("there is no main window");
    // A window that is not on the screen is not where the user left it: its place stays as saved.
    if (!main->is_visible().value_or(false) || main->is_minimized().value_or(false)) return {};
    const bool maximized = main->is_maximized().value_or(false);
    const bool fullscreen = main->is_fullscreen().value_or(false);
    SavedPlace place;
    // Maximized or full screen, the window covers the screen; the place it goes back to when it is
    // made normal again is the one saved before, which stays.
    if (auto normal = (maximized || fullscreen) ? read() : std::nullopt) {
        place = *normal;
    } else {
        auto pos = main->position();
        if (!pos) return fail(pos.error());
        auto size = main->size();
        if (!size) return fail(size.error());
        place.position = *pos;
        place.size = *size;
    }
    nlohmann::json j{{"x", place.position.x},
                     {"y", place.position.y},
                     {"width", place.size.width},
                     {"height", place.size.height},
                     {"maximized", maximized},
                     {"fullscreen", fullscreen}};
    std::error_code ec;
    make_private_folders(file_->parent_path(), ec);
    return write_file_atomic(*file_, j.dump());
}

std::optional<SavedPlace> WindowStateStore::read() const {
    if (!file_) return std::nullopt;
    std::ifstream in(*file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        SavedPlace p;
        p.position = {j.at("x").get<std::int32_t>(), j.at("y").get<std::int32_t>()};
        p.size = {j.at("width").get<std::uint32_t>(), j.at("height").get<std::uint32_t>()};
        p.maximized = j.at("maximized").get<bool>();
        p.fullscreen = j.at("fullscreen").get<bool>();
        if (p.size.width == 0 || p.size.height == 0) return std::nullopt;
        return p;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void WindowStateStore::restore(shell::App& app) const {
    auto place = read();
    auto main = app.window("main");
    if (!place || !main) return;
    (void)main->set_size(place->size);
    (void)main->set_position(place->position);
    if (place->maximized) (void)main->maximize();
    if (place->fullscreen) (void)main->set_fullscreen(true);
}

WindowPlace::WindowPlace(Clock& clock, Saver saver) : clock_(clock), saver_(std::move(saver)) {
    worker_ = std::thread([this] { worker_loop(); });
}

WindowPlace::~WindowPlace() {
    {
        std::lock_guard lk(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void WindowPlace::schedule(shell::App& app) {
    std::uint64_t g = generation_.fetch_add(1) + 1;
    {
        std::lock_guard lk(lock_);
        pending_.push_back({g, Clock::deadline_after(clock_.awake(), kPlaceSaveDelay), &app});
    }
    cv_.notify_all();
}

void WindowPlace::save_now(shell::App& app) {
    if (auto st = saver_(app); !st) diag_topic(kPlaceTopic, std::string(kPlaceWriteFailed) + st.error());
}

void WindowPlace::worker_loop() {
    std::unique_lock lk(lock_);
    for (;;) {
        clock_.wait_until(lk, cv_, Nanos::max(), [this] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        Pending next = pending_.front();
        // Sleeps until this save is due; later saves are due later still.
        if (clock_.wait_until(lk, cv_, next.due, [this] { return stop_; })) return;
        pending_.pop_front();
        if (generation_.load() != next.generation) continue;  // moved or resized again meanwhile
        shell::App* app = next.app;
        lk.unlock();
        (void)app->run_on_main([this, app] { save_now(*app); });
        lk.lock();
    }
}

}  // namespace mivo::app::windows
