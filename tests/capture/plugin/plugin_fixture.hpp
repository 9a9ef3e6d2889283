// A capture plugin state over the simulated machine and the virtual clock, with its recordings in a
// temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/recorder.hpp"
#include "tests/capture/audio/sim_fixture.hpp"

namespace mivo::capture::plugin::testing {

using namespace std::chrono_literals;
namespace sim = mivo::audio::sim;

// Gives each test its own recordings folder and builds the plugin state on the simulated sound
// backend and virtual clock. A test calls make_state first; until then the state is null, and
// start and stop would dereference it. Both run under while_ticking, because the capture threads
// they wait for follow the virtual clock.
class PluginFixture : public audio::testing::SimFixture {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("mivo-plugin-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        // A recording still open is stopped first, with the clock moving so the stop can finish.
        // The state goes next, before its folder and the simulated machine it uses. The error code
        // keeps a failed removal from throwing.
        if (state && capture_is_active(*state))
            while_ticking([&] { return stop_recording(*state); });
        state.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        SimFixture::TearDown();
    }
    CaptureEnv env() {
        CaptureEnv e;
        e.clock = &clock;
        e.sound = backend;
        e.recordings_dir = [this]() -> Result<std::filesystem::path> { return folder; };
        // The division drops the fraction, so a count of 2'500'000 gives 2. The lambda holds the
        // fixture's address and must not outlive it.
        e.capture_ms = [this] { return static_cast<std::uint64_t>(clock.awake().count() / 1'000'000); };
        e.playing_query = [] { return status::PlayingFinding{}; };
        e.probe_starter = [](std::function<void()>) { return false; };
        e.os_text = [] { return std::string("Windows 11 23H2 (22631.4317)"); };
        e.outputs_text = [] { return std::string("Speakers [default]"); };
        e.last_words = false;
        return e;
    }
    void make_state(sim::Machine m = audio::testing::two_device_machine()) {
        install(std::move(m));
        state = std::make_shared<CaptureState>(env());
    }
    Result<records::Started> start(records::StartRequest r = {}) {
        return while_ticking([&] { return start_recording(*state, r); });
    }
    Result<records::Summary> stop() {
        return while_ticking([&] { return stop_recording(*state); });
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path folder;
    std::shared_ptr<CaptureState> state;
};

}  // namespace mivo::capture::plugin::testing
