// A simulated machine on a virtual clock, installed as the process's audio backend, and helpers
// that move the clock while capture threads run.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio/sim/sim_backend.hpp"

namespace mivo::capture::win::testing {

using namespace std::chrono_literals;
namespace sim = audio::sim;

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
        audio::install_backend(backend);
    }
    void TearDown() override { audio::install_backend(nullptr); }

    // Moves the clock in 10 ms steps for `d`, giving the capture threads time to follow each step.
    void run_for(Nanos d) {
        for (Nanos t{0}; t < d; t += 10ms) {
            step();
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
    // One 10 ms step. Threads that have no stream running (opening, failing, reporting) get a
    // moment of real time instead.
    void step() {
        clock.advance(10ms);
        if (backend->settle() == 0) std::this_thread::sleep_for(2ms);
    }
    // Runs f while the clock keeps moving in 10 ms steps on another thread; gives f's answer.
    // Each step waits for the running streams to take their packets, so the clock never runs
    // ahead of the threads reading them however slowly they run (a reader left behind would find
    // a full buffer at every look and never get back to its stop flag).
    template <class F>
    auto while_ticking(F f) {
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done.load()) {
                clock.advance(10ms);
                if (!backend || backend->settle() == 0) std::this_thread::sleep_for(100us);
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

}  // namespace mivo::capture::win::testing
