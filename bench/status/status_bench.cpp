// capture_status under a busy recording: one tick plus the written answer per call, while a half
// thread keeps pushing 10 ms packets into the mixer (so the tick meets a contended mixer lock), the
// timeline is full and stalls keep opening and closing. Prints p50/p99/max per call, and the same
// answer built and written by nlohmann-json (an independent writer) as the ratio's reference.
//
//   bench_status [--calls N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_args.hpp"
#include "capture/mix/mixer.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/status/status_tick.hpp"

namespace {

using namespace mivo;
using namespace mivo::capture;
using Steady = std::chrono::steady_clock;

// Discards everything it is given, so no encoder or disk time gets into the measured lock
// contention.
class NullSink final : public capture::FrameSink {
public:
    // The samples are ignored and the same 120 bytes are handed out each time. The span points
    // into bytes_, so it is valid only while the sink lives.
    Result<std::span<const std::uint8_t>> encode(std::span<const float>) override { return std::span<const std::uint8_t>(bytes_); }
    Status write_packet(std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
    Status close(std::uint64_t) override { return {}; }
    const std::filesystem::path& path() const override { return path_; }

private:
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(120, 1);
    std::filesystem::path path_ = "/tmp/bench.ogg";
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

// Takes the vector by value and sorts that copy, leaving the caller's order alone. A quantile is
// the element at q times the size, cut to a whole index and capped at the last: 20000 values put
// p50 at index 10000. It needs at least one value, which the minimum of 100 calls ensures.
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    return {at(0.50), at(0.99), us.back()};
}

std::string nlohmann_answer(const records::LiveStatus& s) {
    // The ordered variant keeps keys in the order they are assigned below, where the default json
    // type would sort them.
    nlohmann::ordered_json j;
    j["recording"] = s.recording;
    j["paused"] = s.paused;
    j["elapsedSec"] = s.elapsed_sec;
    j["writtenSec"] = s.written_sec;
    j["level"] = s.level;
    j["micLevel"] = s.mic_level;
    j["stalled"] = s.stalled;
    j["recovering"] = s.recovering;
    j["pendingStop"] = s.pending_stop;
    // ordered_json keeps its members in a vector, so adding a key to j can move them and leave h
    // dangling. That is why all the source fields are filled in before "devices" is added, and all
    // the device fields before the optional keys at the end.
    auto& h = j["sources"];
    h["mic"] = s.sources.mic;
    h["sys"] = s.sources.sys;
    h["micLive"] = s.sources.mic_live;
    h["sysLive"] = s.sources.sys_live;
    h["micSilent"] = s.sources.mic_silent;
    h["sysSilent"] = s.sources.sys_silent;
    h["micEverHeard"] = s.sources.mic_ever_heard;
    h["sysEverHeard"] = s.sources.sys_ever_heard;
    h["sysHeardSec"] = s.sources.sys_heard_sec;
    // Written as a fixed null without reading s, like micMissing and outputMissing below.
    h["sysElsewhere"] = nullptr;
    h["micSpeechSec"] = s.sources.mic_speech_sec;
    auto& d = j["devices"];
    d["mic"] = s.devices.mic.name;
    d["output"] = s.devices.output.name;
    d["micUid"] = s.devices.mic.uid;
    d["outputUid"] = s.devices.output.uid;
    d["micFellBack"] = s.devices.mic.fell_back;
    d["outputFellBack"] = s.devices.output.fell_back;
    d["micMissing"] = nullptr;
    d["outputMissing"] = nullptr;
    d["micError"] = s.devices.mic.error;
    d["outputError"] = s.devices.output.error;
    // An unset start time or path leaves its key out altogether instead of writing null.
    if (s.started_at) j["startedAt"] = *s.started_at;
    if (s.path) j["path"] = *s.path;
    return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 20000;
    mivo::bench::BenchArgs("bench_status [--calls 100..100000000]")
        .option("--calls", calls, 100, 100'000'000)
        .parse_or_exit(argc, argv);

    auto m = mix::create_mixer("/tmp/bench.ogg", std::make_unique<NullSink>());
    // The levels are set while m still has a single owner, before share_mixer puts it behind a
    // lock and the half thread starts.
    m->tracks[0].levels = make_session_levels();
    m->tracks[1].levels = make_session_levels();
    mix::SharedMixer mixer = mix::share_mixer(std::move(m));
    Clock& clock = system_clock();
    RecordingSession session = new_recording_session(SessionStart{}, clock.boot(), clock);
    auto events = new_device_event_list();
    auto probe = std::make_shared<status::PlayingProbe>();
    status::OpenRecording open;
    open.path = "/home/user/.local/share/app.mivo.desktop/recordings/1734390000000.ogg";
    open.devices.mic.name = "Built-in Microphone";
    open.devices.output.name = "Speakers";
    open.meeting_id = "weekly-sync";

    // The busy half: 10 ms packets of a tone, pushed as fast as the lock allows, with short pauses
    // now and then so that stalls open and close.
    std::atomic<bool> stop{false};
    // The lambda holds stop and mixer by reference, so this thread must be joined before main
    // returns.
    std::thread half([&] {
        std::vector<float> packet(480);
        // 480 samples in 10 ms means 48 kHz. A step of 0.05 radians per sample is then a tone of
        // about 382 Hz, with a peak of 0.3.
        for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        double x = 0;
        int n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            {
                // Both halves are pushed under one lock, so a tick never sees the mic packet
                // without its system partner. The inner block frees the lock before the sleep
                // below, leaving the mixer open to the tick during the pause.
                auto g = mixer->lock();
                mix::push_half_audio(*g, mivo::capture::Half::mic, x, packet);
                mix::push_half_audio(*g, mivo::capture::Half::system, x, packet);
            }
            // The position moves on by one packet's length in seconds, however fast the loop
            // really runs.
            x += 0.01;
            // One pause per 2000 rounds, which is 20 seconds of audio time.
            if (++n % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<double> ours, reference;
    // Room for all results up front, so neither vector has to grow and copy itself between
    // measured calls.
    ours.reserve(static_cast<std::size_t>(calls));
    reference.reserve(static_cast<std::size_t>(calls));
    std::size_t bytes = 0;
    for (int i = 0; i < calls; ++i) {
        // Hits calls 250, 750, 1250 and so on, 40 times in 20000 calls and not at all in a run of
        // 250 or fewer. It is done before t0, so moving the time back is not part of the
        // measurement.
        if (i % 500 == 250) session.last_progress_at = clock.boot() - std::chrono::seconds(4);  // a stall opens
        const auto t0 = Steady::now();
        // Building the context, with its callbacks, falls inside the timed span.
        status::TickContext ctx{session, *mixer, true, events.get(), probe, clock, [] { return std::uint64_t{1}; },
                                nullptr, [](std::function<void()>) { return false; }};
        const status::StatusTick tick = status::capture_status_tick(ctx, false);
        // The status is derived from the tick just taken, and the elapsed time is read from the
        // clock again for it.
        const records::LiveStatus st =
            status::live_status(session, tick, session_elapsed_secs(session, clock.boot()), open);
        const std::string answer = records::write_capture_live_status(st);
        // Ends our span and starts the reference's. Both writers get the same st, so they write
        // the same state.
        const auto t1 = Steady::now();
        const std::string other = nlohmann_answer(st);
        const auto t2 = Steady::now();
        // Counted after t2, outside both spans, and covers the answers of both writers.
        bytes += answer.size() + other.size();
        ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        reference.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    // The flag must be set before the join, or the half thread would loop forever. Joining here
    // also keeps it from competing with the sorting below.
    stop = true;
    half.join();

    const Figures a = figures(ours), b = figures(reference);
    std::printf("capture_status tick + answer, %d calls under a busy half (%u stalls, %zu timeline lines):\n", calls,
                session.stalls, session.stall_lines.size());
    std::printf("  ours       p50 %8.2f us   p99 %8.2f us   max %9.2f us\n", a.p50, a.p99, a.max);
    std::printf("  nlohmann   p50 %8.2f us   p99 %8.2f us   max %9.2f us   (answer only, no tick)\n", b.p50, b.p99, b.max);
    // These ratios set a tick plus an answer against an answer alone, so they are not a plain
    // comparison of the two writers.
    std::printf("  ratio p50 %.2f  p99 %.2f   (%zu bytes written)\n", a.p50 / b.p50, a.p99 / b.p99, bytes);
    return 0;
}
