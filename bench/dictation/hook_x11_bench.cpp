// From a key pressed on the X server to the press handled by the dictation engine, through the
// program's own path: XTest key events (as xdotool sends them), the X11 input layer's XInput2 raw
// events, the key hook thread, the chord machine, the talk-event loop and the engine's press and
// release on a simulated microphone. Prints p50/p95/max in microseconds for
//   key down -> the engine takes the press ("dictate-state" "opening"),
//   key down -> "dictate-pressed" (the microphone open), key up -> the release handled.
// Needs an X server with XInput 2 and XTest: run it on Xvfb, e.g.
//   Xvfb :99 -nolisten tcp & DISPLAY=:99 build/bench/dictation/bench_dictation_hooks_x11 [presses]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "dictation/triggers/talk.hpp"
#include "tests/support/desk_mic.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "platform/input/linux/x11_input.hpp"

// Last: Xlib's macros (Status, True, None, …) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace mivo;
using namespace mivo::dictation;
using namespace mivo::dictation::triggers;
using Steady = std::chrono::steady_clock;

// Notes when the engine's events leave it.
class TimingHost final : public DictationHost {
public:
    void emit(std::string_view event, std::string payload) override {
        const auto now = Steady::now();
        std::lock_guard g(m_);
        if (event == "dictate-state" && payload.find("\"opening\"") != std::string::npos) opening_ = now;
        else if (event == "dictate-pressed") pressed_ = now;
        else if (event == "dictate-dropped") released_ = now;
        else return;
        cv_.notify_all();
    }
    Result<std::filesystem::path> data_folder() override { return fail("no data folder in the benchmark"); }
    bool capture_active() override { return false; }
    void play_cue(Cue) override {}
    Clock& clock() override { return system_clock(); }
    std::shared_ptr<audio::Backend> sound() override { return layer; }
    std::shared_ptr<audio::Backend> layer = audio::no_backend();
    std::string trigger_key_name(std::uint64_t code) override { return std::to_string(code); }

    void reset() {
        std::lock_guard g(m_);
        opening_ = pressed_ = released_ = {};
    }
    // Waits (at most 2 s) until the time stamp is set; gives it.
    std::optional<Steady::time_point> wait(Steady::time_point TimingHost::*which) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, std::chrono::seconds(2), [&] { return this->*which != Steady::time_point{}; }))
            return std::nullopt;
        return this->*which;
    }

    Steady::time_point opening_, pressed_, released_;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

void report(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-44s p50 %9.1f us  p95 %9.1f us  max %9.1f us  (%zu presses)\n", what, v[v.size() / 2],
                v[v.size() * 95 / 100], v.back(), v.size());
}

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    std::size_t presses = 100;
    if (argc > 2 || (argc == 2 && (presses = std::strtoull(argv[1], nullptr, 10)) == 0)) {
        std::fprintf(stderr, "usage: bench_dictation_hooks_x11 [presses]\n");
        return 2;
    }
    if (!input::x11_input_available()) {
        std::fprintf(stderr, "no X server with XInput 2 and XTest on DISPLAY (run it on Xvfb)\n");
        return 2;
    }
    Display* x = XOpenDisplay(nullptr);
    if (!x) return 2;
    const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
    const KeyCode win = XKeysymToKeycode(x, XK_Super_L);

    audio::sim::Machine machine = test_support::desk_mic_machine();
    machine.inputs.front().signal = audio::sim::Signal::tone(440.0, -20.0);
    TimingHost host;
    host.layer = audio::sim::SimBackend::create(std::move(machine), system_clock());
    auto layer = input::open_x11_input();
    TriggerSettings settings;
    KeyHooks hooks(*layer, settings, system_clock());
    auto dictate = std::make_shared<Dictate>(host, nullptr);
    std::vector<double> to_engine, to_pressed, to_release;
    {
        Arming arming(*dictate, hooks);
        if (auto armed = arming.arm(true); !armed) {
            std::fprintf(stderr, "arming failed: %s\n", armed.error().c_str());
            return 1;
        }
        for (std::size_t i = 0; i < presses; ++i) {
            host.reset();
            const auto down = Steady::now();
            XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
            XTestFakeKeyEvent(x, win, True, CurrentTime);
            XFlush(x);
            auto opening = host.wait(&TimingHost::opening_);
            auto pressed = host.wait(&TimingHost::pressed_);
            if (!opening || !pressed) {
                std::fprintf(stderr, "press %zu did not reach the engine\n", i);
                return 1;
            }
            to_engine.push_back(micros(*opening - down));
            to_pressed.push_back(micros(*pressed - down));
            const auto up = Steady::now();
            XTestFakeKeyEvent(x, win, False, CurrentTime);
            XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
            XFlush(x);
            // Held below the short limit: the release drops the press ("dictate-dropped").
            auto released = host.wait(&TimingHost::released_);
            if (!released) {
                std::fprintf(stderr, "release %zu did not reach the engine\n", i);
                return 1;
            }
            to_release.push_back(micros(*released - up));
            // Apart by more than the double-tap window, so every press is a first press.
            std::this_thread::sleep_for(std::chrono::milliseconds(320));
        }
        (void)arming.arm(false);
    }
    dictate.reset();
    XCloseDisplay(x);
    report("key down -> engine takes the press (X11)", to_engine);
    report("key down -> \"dictate-pressed\" (X11)", to_pressed);
    report("key up -> release handled (X11)", to_release);
    return 0;
}
