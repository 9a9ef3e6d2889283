#include "app/windows/main_window.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/windows/window_fit.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::app::windows {

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

WindowStateStore WindowStateStore::in_data_folder() {
    auto dir = data_dir();
    if (!dir) return WindowStateStore(std::nullopt);
    return WindowStateStore(*dir / "window-state.json");
}

namespace {

std::int64_t whole(double v) { return saturating_cast<std::int64_t>(std::round(v)); }

// The monitor a new window goes to: the one under the pointer, else the primary one (the first).
std::size_t pointer_monitor(const shell::App& app, const std::vector<shell::Monitor>& monitors) {
    if (auto p = app.cursor_position())
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& m = monitors[i];
            const std::int64_t x0 = m.position.x, y0 = m.position.y;
            if (p->x >= x0 && p->y >= y0 && p->x < x0 + std::int64_t(m.size.width) &&
                p->y < y0 + std::int64_t(m.size.height))
                return i;
        }
    return 0;
}

// Whether "main" is still where the program put it: in the same state, and, unless maximized or
// full screen (where the window manager sets the place), at the same place and size to within a
// logical pixel (the rounding to physical pixels and back).
bool still_where_shown(const shell::Window& main, const SavedPlace& shown, bool maximized, bool fullscreen) {
    if (maximized != shown.maximized || fullscreen != shown.fullscreen) return false;
    if (maximized || fullscreen) return true;
    auto pos = main.position();
    auto size = main.size();
    if (!pos || !size) return false;
    const auto scale = main.scale_factor();
    const double s = scale && *scale > 0 ? *scale : 1.0;
    auto near = [](double a, double b) { return std::abs(a - b) <= 1.0; };
    return near(pos->x / s, shown.position.x) && near(pos->y / s, shown.position.y) &&
           near(size->width / s, shown.size.width) && near(size->height / s, shown.size.height);
}

// Where the window is now and its inner size, in logical pixels: the same place and size at
// whatever scale the next run has.
Result<SavedPlace> normal_place_now(const shell::Window& main) {
    auto pos = main.position();
    if (!pos) return fail(pos.error());
    auto size = main.size();
    if (!size) return fail(size.error());
    const auto scale = main.scale_factor();
    const double s = scale && *scale > 0 ? *scale : 1.0;
    SavedPlace place;
    place.position = {pos->x / s, pos->y / s};
    place.size = {size->width / s, size->height / s};
    return place;
}

}  // namespace

Status WindowStateStore::save(shell::App& app) const {
    if (!file_) return fail("there is no data folder");
    auto main = app.window("main");
    if (!main) return fail("there is no main window");
    // A window that is not on the screen is not where the user left it: its place stays as saved.
    if (!main->is_visible().value_or(false) || main->is_minimized().value_or(false)) return {};
    const bool maximized = main->is_maximized().value_or(false);
    const bool fullscreen = main->is_fullscreen().value_or(false);
    // Still where the program put it at start: the place the person chose stays saved, whatever this
    // screen made of it. Once the person has moved or resized it, nothing is held any more.
    if (auto* shown = app.try_state<ShownPlace>()) {
        std::lock_guard lk(shown->lock);
        if (shown->first_place_pending) {
            // The first place a start without a saved one shows the window at is the window
            // manager's (a maximised or full-screen window was made so by the person, and is saved).
            shown->first_place_pending = false;
            if (!maximized && !fullscreen) {
                auto now = normal_place_now(*main);
                if (!now) return fail(now.error());
                shown->place = *now;
                return {};
            }
        }
        if (shown->place) {
            if (still_where_shown(*main, *shown->place, maximized, fullscreen)) return {};
            shown->place.reset();
        }
    }
    SavedPlace place;
    // Maximized or full screen, the window covers the screen; the place it goes back to when it is
    // made normal again is the one saved before, which stays.
    if (auto normal = (maximized || fullscreen) ? read() : std::nullopt) {
        place = *normal;
    } else {
        auto now = normal_place_now(*main);
        if (!now) return fail(now.error());
        place = *now;
    }
    nlohmann::json j{{"x", whole(place.position.x)},
                     {"y", whole(place.position.y)},
                     {"width", whole(place.size.width)},
                     {"height", whole(place.size.height)},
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
    // Numbers whole or not (a file of an older version holds whole ones), and flags.
    for (const char* key : {"x", "y", "width", "height"})
        if (!j.contains(key) || !j[key].is_number() || !std::isfinite(j[key].get<double>()) ||
            std::abs(j[key].get<double>()) > 1e6)
            return std::nullopt;
    for (const char* key : {"maximized", "fullscreen"})
        if (!j.contains(key) || !j[key].is_boolean()) return std::nullopt;
    SavedPlace p;
    p.position = {j["x"].get<double>(), j["y"].get<double>()};
    p.size = {j["width"].get<double>(), j["height"].get<double>()};
    p.maximized = j["maximized"].get<bool>();
    p.fullscreen = j["fullscreen"].get<bool>();
    if (p.size.width < 1 || p.size.height < 1) return std::nullopt;
    return p;
}

void WindowStateStore::prepare(shell::App& app, shell::WindowConfig& config) const {
    if (config.label != "main") return;
    const auto saved = read();
    WindowBounds wanted;
    if (saved) {
        wanted = {saved->position, saved->size};
        config.maximized = saved->maximized;
        config.fullscreen = saved->fullscreen;
    } else if (config.inner_size) {
        wanted = {config.position, *config.inner_size};
    } else {
        return;  // the backend's own size and the window manager's place
    }
    const auto monitors = app.monitors();
    std::vector<WorkArea> areas;
    for (const auto& m : monitors) areas.push_back(logical_work_area(m));
    const shell::FrameExtents frame = config.decorations ? app.frame_extents().value_or(shell::FrameExtents{})
                                                         : shell::FrameExtents{};
    const auto fitted = fit_to_work_area(wanted, config.min_inner_size.value_or(shell::LogicalSize{1, 1}), frame, areas,
                                         pointer_monitor(app, monitors));
    config.inner_size = fitted.size;
    config.position = fitted.position;
    // A work area smaller than the minimum: the window manager is told the smaller one, or it would
    // grow the window past the work area again.
    if (config.min_inner_size) config.min_inner_size = fitted.min;
    auto* shown = app.try_state<ShownPlace>();
    if (!shown) {
        (void)app.manage(std::make_shared<ShownPlace>());
        shown = app.try_state<ShownPlace>();
    }
    if (!shown) return;
    std::lock_guard lk(shown->lock);
    // Nothing saved: the window manager places the window, and where it first shows it is its choice.
    shown->first_place_pending = !saved;
    if (saved && fitted.position)
        shown->place = SavedPlace{*fitted.position, fitted.size, config.maximized, config.fullscreen};
    else
        shown->place.reset();
}

shell::Plugin window_state_plugin() {
    shell::Plugin p;
    p.name = "window-state";
    p.prepare_window = [](shell::App& app, shell::WindowConfig& config) {
        if (config.label == "main") WindowStateStore::in_data_folder().prepare(app, config);
    };
    return p;
}

WindowPlace::WindowPlace(Clock& clock, Saver saver) : clock_(clock), saver_(std::move(saver)) {
    worker_ = spawn_named("mivo-window-place", [this] { worker_loop(); });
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
    if (auto st = saver_(app); !st) log_warning("window", std::string(kPlaceWriteFailed) + st.error());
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
