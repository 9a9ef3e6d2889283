// The capture plugin on a simulated machine delivering in real time:
//  1. the start of a recording until both halves have reported (start_capture's answer), against
//     the 2.5 s that the start allows the halves;
//  2. capture_status under the running recording, the whole command as a page calls it (the
//     simulated shell's bridge, the gate, the program's dispatcher and its command pool, the body's
//     lock, status tick and written answer), p50/p99/max per call, against nlohmann-json reading
//     and writing the same answer (an independent JSON library) as the reference.
//
//   bench_plugin [--calls N] [--starts N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_args.hpp"
#include "capture/plugin/capture_commands.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "capture/plugin/recorder.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "tests/support/command_road.hpp"

namespace {

using namespace mivo;
using namespace mivo::capture::plugin;
using Steady = std::chrono::steady_clock;
namespace sim = mivo::audio::sim;

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

// Takes its own copy of the samples, so the sort leaves the caller's order alone. The list must
// not be empty: size() - 1 would wrap around and back() would have nothing to return. The lower
// limit of 1 on --calls and --starts ensures this.
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    // Picks the sample at index floor(q * n), without interpolation. For 2000 samples p50 is index
    // 1000 and p99 index 1980; for the default 10 starts p99 is index 9, which is also the
    // maximum. The clamp keeps q = 1 inside the list.
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.50), at(0.99), us.back()};
}

// Elapsed time on the monotonic clock, so it includes time spent waiting for other threads, not
// just CPU time.
double micros_since(Steady::time_point t0) {
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

sim::Machine machine() {
    sim::Machine m;
    sim::Device mic;
    mic.id = "mic-1";
    mic.name = "Bench Microphone";
    mic.signal = sim::Signal::tone(440.0, -20.0);
    sim::Device spk;
    spk.id = "spk-1";
    spk.name = "Bench Speakers";
    spk.signal = sim::Signal::tone(1000.0, -20.0);
    m.inputs.push_back(mic);
    m.outputs.push_back(spk);
    // The defaults refer to the devices by id, so these strings must stay equal to the ids set
    // above.
    m.default_input = "mic-1";
    m.default_output = "spk-1";
    return m;
}

// The capture's commands on the road a page's call takes (tests/support/command_road.hpp).
Result<std::unique_ptr<test_support::CommandRoad>> capture_road(CaptureCommandParts parts) {
    auto table = shell::table_of({capture_command_list()});
    if (!table) return fail(table.error());
    // Handlers are registered before the registry is moved into the road; afterwards this local
    // object is no longer the one in use.
    shell::CommandRegistry registry(*table);
    if (auto st = register_capture_commands(registry, std::move(parts)); !st) return fail(st.error());
    auto road = std::make_unique<test_support::CommandRoad>(std::move(registry));
    if (!road->ready()) return fail(road->ready().error());
    return road;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 2000;
    int starts = 10;
    mivo::bench::BenchArgs("bench_plugin [--calls 1..10000000] [--starts 1..100000]")
        .option("--calls", calls, 1, 10'000'000)
        .option("--starts", starts, 1, 100'000)
        .parse_or_exit(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() / ("mivo-bench-plugin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // One simulated backend serves both the recorder's environment and the meters, so both work
    // with the same machine. It runs on the system clock, which is why the waits below are real
    // sleeps.
    const std::shared_ptr<mivo::audio::Backend> sound = sim::SimBackend::create(machine(), system_clock());
    CaptureEnv env = default_capture_env(sound);
    // The lambda holds a copy of the path and so does not depend on this function's local
    // variable. The overrides have to be in place before the state is built from env.
    env.recordings_dir = [folder]() -> Result<std::filesystem::path> { return folder; };
    env.last_words = false;
    env.outputs_text = [] { return std::string(); };
    // Shared with the command handlers: starts and status calls go through the road, while
    // stop_recording below acts on this same state directly.
    auto state = std::make_shared<CaptureState>(env);
    auto made = capture_road({state, std::make_shared<Meters>(default_meter_opener(sound)), nullptr});
    if (!made) {
        std::fprintf(stderr, "the capture's commands could not be set up: %s\n", made.error().c_str());
        return 1;
    }
    test_support::CommandRoad& road = **made;

    std::vector<double> start_us;
    for (int i = 0; i < starts; ++i) {
        const auto t0 = Steady::now();
        auto r = road.call("plugin:capture|start_capture", nlohmann::json{{"payload", nlohmann::json::object()}});
        // The sample is taken before the answer is checked or parsed, so it covers the call alone.
        start_us.push_back(micros_since(t0));
        if (!r) {
            std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
            return 1;
        }
        auto j = nlohmann::json::parse(*r);
        // A start with only one half open would give a time that does not describe both halves
        // reporting, so it ends the run.
        if (!j["microphone"].get<bool>() || !j["system"].get<bool>()) {
            std::fprintf(stderr, "a half did not open: %s\n", r->c_str());
            return 1;
        }
        // Each recording except the last is stopped, outside the timed span. With 10 starts, i = 0
        // to 8 are stopped and i = 9 stays running for the status calls.
        if (i + 1 < starts) {
            if (auto s = stop_recording(*state); !s) return 1;
        }
    }
    // Gives the recording time to write some audio, since the check after the loop rejects a
    // written length of 0.0.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<double> status_us, reference_us;
    std::string last;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Steady::now();
        auto r = road.call("plugin:capture|capture_status", nlohmann::json::object());
        status_us.push_back(micros_since(t0));
        if (!r) {
            std::fprintf(stderr, "capture_status failed: %s\n", r.error().c_str());
            return 1;
        }
        last = *r;
        // The reference handles the very text just returned, so each pair of samples concerns the
        // same answer.
        const auto t1 = Steady::now();
        std::string again = nlohmann::json::parse(last).dump();
        reference_us.push_back(micros_since(t1));
        if (again.empty()) return 1;
        // The pause falls outside both timed spans; 2000 calls make 20 pauses, 200 ms in total.
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the halves push
    }
    // Checks the final answer, so that the figures are not those of an idle recorder. The comma
    // after 0.0 matters: a value such as 0.05 must not match.
    if (last.find("\"recording\":true") == std::string::npos || last.find("\"writtenSec\":0.0,") != std::string::npos) {
        std::fprintf(stderr, "the status is not that of a running recording: %s\n", last.c_str());
        return 1;
    }
    // The recording is stopped before its folder is deleted. The result is examined only after the
    // deletion, so a failed stop still removes the folder.
    auto summary = stop_recording(*state);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!summary) {
        std::fprintf(stderr, "stop failed: %s\n", summary.error().c_str());
        return 1;
    }
    const Figures st = figures(start_us), cs = figures(status_us), ref = figures(reference_us);
    // The allowance is written in microseconds to match the samples: a p50 of 250000 us prints
    // 0.1000.
    std::printf("start_capture until both halves report (%d starts): p50 %.0f us, p99 %.0f us, max %.0f us; "
                "p50 / 2.5 s allowance = %.4f\n",
                starts, st.p50, st.p99, st.max, st.p50 / 2.5e6);
    std::printf("capture_status under a running recording (%d calls): p50 %.1f us, p99 %.1f us, max %.1f us\n", calls,
                cs.p50, cs.p99, cs.max);
    std::printf("nlohmann-json parse+dump of the same answer: p50 %.1f us, p99 %.1f us; ratio p50 %.2f, p99 %.2f\n",
                ref.p50, ref.p99, cs.p50 / ref.p50, cs.p99 / ref.p99);
    return 0;
}
