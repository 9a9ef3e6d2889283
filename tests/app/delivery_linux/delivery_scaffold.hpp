// What the delivery tests on a real X11 desktop share: an action at the end of a scope, however the
// test leaves it; the system's clocks with the learning pass's long waits (1.5 s, then 3 s between
// its readings of the field) passing at once, so that it is done soon after the delivery; and the
// program's delivery on the running desktop, its commands called as a page calls them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/delivery_desktop.hpp"
#include "core/runtime/clock.hpp"
#include "dictation/delivery/commands.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::app::testing {

// The desktop a delivery test runs on: an X server, a window manager and a session bus of its own,
// with the program's Linux layers. `missing` says what the machine lacks (the test is then skipped).
struct DeliveryDesk {
    test_support::XServer server;
    std::optional<test_support::WindowManager> wm;
    std::optional<test_support::SessionBus> bus;
    std::string missing;
    DeliveryDesk() {
        if (server.display.empty()) {
            missing = "no Xvfb";
            return;
        }
        setenv("DISPLAY", server.display.c_str(), 1);
        wm.emplace();
        if (!wm->running) {
            missing = "no window manager (openbox)";
            return;
        }
        bus.emplace();
        if (bus->pid <= 0) {
            missing = "no session bus";
            return;
        }
        unsetenv("AT_SPI_BUS_ADDRESS");
        setenv("MIVO_PLATFORM", "linux", 1);
    }
};

// The accessibility switches as a person's session has them: none set by whatever started the test.
inline void accessibility_as_it_comes() {
    unsetenv("NO_AT_BRIDGE");
    unsetenv("ACCESSIBILITY_ENABLED");
    unsetenv("GNOME_ACCESSIBILITY");
}

struct AtExit {
    std::function<void()> done;
    ~AtExit() { done(); }
};

class QuickLearningClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return system_clock().wall_ms(); }
    Nanos awake() const override { return system_clock().awake(); }
    Nanos boot() const override { return system_clock().boot(); }
    void sleep_for(Nanos d) override {
        if (quick_pauses && d < std::chrono::milliseconds(100)) return;
        if (d < std::chrono::milliseconds(1500)) system_clock().sleep_for(d);
    }
    // The pauses under 100 ms (between the pings of a window, each of which still waits for its
    // answer, and while a modifier is held) pass at once too.
    bool quick_pauses = false;
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return system_clock().wait_until(lk, cv, deadline, pred);
    }
};

// The delivery host of the running desktop (the environment's DISPLAY and buses, the paste keys
// through `keys`) on the quick clock,
// its restores on threads joined at the end, and `dictation_deliver` as the main page calls it. At
// the end the delivery tasks (their learning passes) finish first, then the restores.
class DesktopDelivery {
public:
    DesktopDelivery(const std::filesystem::path& data, std::shared_ptr<input::InputLayer> keys)
        : host(delivery_host_from_environment(std::move(keys))) {
        host->clock = &clock;
        host->data_folder = [data]() -> Result<std::filesystem::path> { return data; };
        host->start_restore = [this](std::function<void()> work) {
            std::lock_guard g(restores_lock_);
            restores_.emplace_back(std::move(work));
        };
        sim_ = std::make_unique<SimApp>([&](shell::CommandRegistry& registry) {
            dictation::DeliveryEnv env;
            env.delivery = host;
            env.emit = value_events(events_);
            env.emit_text = text_events(events_);
            env.clock = &clock;
            env.data_folder = [data]() -> Result<std::filesystem::path> { return data; };
            ASSERT_TRUE(dictation::register_delivery_commands(registry, env).has_value());
        });
        events_->bind(sim_->app.get());
        commands_hold_ = host.use_count();  // this and the command bodies
    }
    ~DesktopDelivery() {
        for (int i = 0; i < 3000 && host.use_count() > commands_hold_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events_->bind(nullptr);
        sim_.reset();
        std::lock_guard g(restores_lock_);
        for (auto& t : restores_)
            if (t.joinable()) t.join();
    }
    DesktopDelivery(const DesktopDelivery&) = delete;
    DesktopDelivery& operator=(const DesktopDelivery&) = delete;

    // The answer of one dictation_deliver, or null when the command failed.
    nlohmann::json deliver(const std::string& id, const std::string& text) {
        auto answer = sim_->call("main", "dictation_deliver",
                                 {{"text", text}, {"said", text}, {"language", "en"},
                                  {"releasedAt", system_clock().wall_ms()}, {"historyId", id}});
        EXPECT_EQ(answer.kind, shell::Answer::Kind::json_text) << answer.failure;
        return answer.kind == shell::Answer::Kind::json_text ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }

    // The application that holds the commands (its pages' events).
    SimApp& app() { return *sim_; }

    QuickLearningClock clock;
    std::shared_ptr<dictation::DeliveryHost> host;

private:
    std::mutex restores_lock_;
    std::vector<std::thread> restores_;
    std::shared_ptr<AppEvents> events_ = std::make_shared<AppEvents>();
    std::unique_ptr<SimApp> sim_;
    long commands_hold_ = 0;
};

}  // namespace mivo::app::testing
