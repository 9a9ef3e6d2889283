// A simulated machine on a virtual clock, the audio layer the tests hand in, and helpers
// that move the clock while capture threads run.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio/sim/sim_backend.hpp"
#include "tests/capture/audio/threads_asleep.hpp"

namespace mivo::capture::audio::testing {

using namespace std::chrono_literals;
namespace sim = mivo::audio::sim;

inline sim::Device mic(std::string id, std::string name, double hz = 440.0) {
    sim::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.signal = sim::Signal::tone(hz, -12.0);
    return d;
}

inline sim::Device speakers(std::string id, std::string name, sim::Signal s = sim::Signal::tone(1000.0, -12.0)) {
    sim::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.signal = std::move(s);
    return d;
}

inline sim::Machine two_device_machine() {
    sim::Machine m;
    m.inputs.push_back(mic("mic-1", "Desk Mic"));
    m.outputs.push_back(speakers("spk-1", "Speakers"));
    m.default_input = "mic-1";
    m.default_output = "spk-1";
    return m;
}

class SimFixture : public ::testing::Test {
protected:
    void install(sim::Machine m) {
        backend = sim::SimBackend::create(std::move(m), clock);
    }

    // Moves the clock in 10 ms steps for `d`, giving the capture threads time to follow each step.
    void run_for(Nanos d) {
        for (Nanos t{0}; t < d; t += 10ms) {
            step();
        }
    }
    // The same in coarser steps (each a whole number of 10 ms packets, within the devices' 1 s buffer):
    // every stream takes the step's packets at once, as after a late wake-up. Long recordings run
    // many times faster so.
    void run_for(Nanos d, Nanos step_size) {
        for (Nanos t{0}; t < d; t += step_size) {
            clock.advance(step_size);
            follow_step();
        }
    }
    // Moves the clock in 10 ms steps until cond() holds (at most `limit` of clock time, and a
    // generous real-time limit). Gives whether it held.
    bool run_until(const std::function<bool()>& cond, Nanos limit = 30s) {
        const auto real_end = std::chrono::steady_clock::now() + 60s;
        for (Nanos t{0}; t < limit && std::chrono::steady_clock::now() < real_end; t += 10ms) {
            if (cond()) return true;
            step();
        }
        return cond();
    }
    // One 10 ms step, and the time every thread needs to follow it: the running streams take
    // their packets, and every other thread (opening, failing, reporting) goes back to sleep.
    void step() {
        clock.advance(10ms);
        follow_step();
    }
    // Waits until the threads have followed the clock's last move: each running stream has taken
    // its packets (a reader left behind would find a full buffer at every look and never get back
    // to its stop flag), then every other thread is asleep, so however slowly the threads run the
    // clock never moves while one of them still works (or waits for a processor on a busy
    // machine). A thread that never sleeps holds each step at most a few seconds.
    void follow_step() {
        if (backend) backend->settle();
        (void)await_other_threads_asleep(5s);
    }
    // Runs f while the clock keeps moving in 10 ms steps on another thread; gives f's answer. The
    // clock moves only while f (and every other thread) waits, never before f has begun.
    template <class F>
    auto while_ticking(F f) {
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            for (;;) {
                follow_step();
                if (done.load()) break;
                clock.advance(10ms);
            }
        });
        auto r = f();
        done.store(true);
        ticker.join();
        return r;
    }

    VirtualClock clock;
    std::shared_ptr<sim::SimBackend> backend;
};

}  // namespace mivo::capture::audio::testing
