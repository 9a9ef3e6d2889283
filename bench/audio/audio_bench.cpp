// CPU cost of recording both halves through PulseAudio (pump, placement, resampling, mixing, Opus
// encoding and the Ogg file), as a share of one core, next to two parecord processes capturing the
// same two streams from the same private server at the same time.
//
//   bench_audio [seconds]        (default 60)
//
// It starts its own PulseAudio server in user mode (private XDG_RUNTIME_DIR, null sinks "meeting"
// and "voice", remapped source "mic"), plays a tone into each sink with paplay, and stops the
// server at the end. Needs pulseaudio, pactl, paplay, parecord and sox.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "capture/mix/recording_open.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/capture_halves.hpp"
#include "platform/audio/linux/pulse_backend.hpp"

// Handed to posix_spawnp, so the children inherit the variables main sets before it starts them.
extern char** environ;

namespace {

using namespace mivo;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Takes the strings by value because argv needs writable, null-terminated buffers that live until
// posix_spawnp returns. Gives 0 when the program could not be started.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

// User plus system time: 1 s + 0 s and 500000 us + 250000 us give 1.75.
double cpu_secs(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Ends a child with `sig` and gives the CPU seconds it used.
double end_child(pid_t pid, int sig) {
    ::kill(pid, sig);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    // wait4 blocks until the child has ended and fills in the usage of that child alone, not of
    // this process.
    return cpu_secs(u);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    mivo::bench::BenchArgs("bench_audio [seconds 1..86400]").positional("seconds", seconds, 1, 86'400).parse_or_exit(argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-bench-audio-" + std::to_string(::getpid()));
    // The environment is set before the server, the tools and this process's own connection start,
    // so all of them meet in the private folder. PULSE_SERVER is removed because it would take
    // precedence over the socket found there.
    std::filesystem::create_directories(dir);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    // -n skips the default startup script, so only the modules named here are loaded; the idle
    // time of -1 keeps the server up while no client is connected.
    if (sh("pulseaudio -D -n --exit-idle-time=-1 --load=\"module-native-protocol-unix\" "
           "--load=\"module-null-sink sink_name=meeting\" --load=\"module-null-sink sink_name=voice\" >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "could not start pulseaudio\n");
        return 1;
    }
    bool up = false;
    // The server may not answer at once: up to 50 tries, 100 ms apart.
    for (int i = 0; i < 50 && !up; ++i) {
        up = sh("pactl info >/dev/null 2>&1") == 0;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    // Stays 1 on every path but the one that prints the figures.
    int rc = 1;
    std::vector<pid_t> players;
    // "mic" carries whatever is played into the "voice" sink, through that sink's monitor.
    if (up && sh("pactl load-module module-remap-source master=voice.monitor source_name=mic >/dev/null") == 0) {
        // Ten seconds longer than the run: for 60 s the tones last 70 s, and with the 2.5 s wait
        // below the recording still ends before they do.
        const std::string len = std::to_string(seconds + 10);
        sh("sox -n -r 48000 -c 2 -b 16 " + (dir / "mic.wav").string() + " synth " + len + " sine 440 vol 0.3");
        sh("sox -n -r 48000 -c 2 -b 16 " + (dir / "meet.wav").string() + " synth " + len + " sine 1000 vol 0.3");
        players.push_back(spawn({"paplay", "-d", "voice", (dir / "mic.wav").string()}));
        players.push_back(spawn({"paplay", "-d", "meeting", (dir / "meet.wav").string()}));
        std::this_thread::sleep_for(2500ms);

        auto be = mivo::audio::linux_audio::connect_pulse();
        auto opened = mix::open_recording_writer(dir / "bench.ogg");
        if (be && opened) {
            (*opened)->tracks[0].levels = capture::make_session_levels();
            (*opened)->tracks[1].levels = capture::make_session_levels();
            // The opened writer is moved away here, so its tracks get their levels beforehand.
            mix::SharedMixer mixer = mix::share_mixer(std::move(*opened));

            // RUSAGE_SELF covers all threads of this process but not its children, so parecord's
            // cost stays out of our figure.
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            const auto t0 = std::chrono::steady_clock::now();
            auto capture = capture::audio::open_capture(*be, mixer, std::string("system"), true, true, std::string("mic"),
                                                      std::string("meeting"));
            const pid_t rec_mic = spawn({"parecord", "-d", "mic", (dir / "parecord-mic.wav").string()});
            const pid_t rec_meet = spawn({"parecord", "-d", "meeting.monitor", (dir / "parecord-meeting.wav").string()});
            std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
            // Each parecord is reaped here, so its figure covers its whole life, start and finish
            // included.
            const double parecord_cpu = end_child(rec_mic, SIGINT) + end_child(rec_meet, SIGINT);
            double written = 0;
            if (capture) {
                {
                    // The inner block gives the lock back before the halves are stopped; it is
                    // taken again for finishing the file once they no longer feed the mixer.
                    auto g = mixer->lock();
                    mix::note_written_max(*g);
                }
                capture::audio::stop_capture_halves(*capture);
                auto g = mixer->lock();
                if (auto f = mix::finish_recording(*g)) written = f->file_duration_sec;
            }
            // Includes opening, stopping and finishing the file, as our CPU figure does, so it
            // comes out somewhat above `seconds`.
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ::getrusage(RUSAGE_SELF, &after);
            const double ours = cpu_secs(after) - cpu_secs(before);
            if (!capture) {
                std::fprintf(stderr, "the capture did not open: %s\n", capture.error().text.c_str());
            } else {
                std::printf("seconds recorded (wall)        %.1f\n", wall);
                std::printf("seconds in the file            %.1f\n", written);
                // 1.2 s of CPU over 60 s of wall time prints as 2.00 %.
                std::printf("mivo both halves + Opus file   %.3f s CPU = %.2f %% of one core\n", ours, 100.0 * ours / wall);
                // Divided by `seconds`, not `wall`, because the two processes are ended before our
                // file is finished.
                std::printf("parecord x2 (WAV, same streams) %.3f s CPU = %.2f %% of one core\n", parecord_cpu,
                            100.0 * parecord_cpu / seconds);
                // Compares CPU seconds, not the percentages; 0.00 stands in when parecord's time
                // reads as zero, which avoids a division by zero.
                std::printf("ratio mivo / parecord          %.2f\n", parecord_cpu > 0 ? ours / parecord_cpu : 0.0);
                rc = 0;
            }
        } else {
            std::fprintf(stderr, "could not connect or open the file\n");
        }
    }
    // A player that did not start is 0, and kill(0, ...) would signal this whole process group.
    for (pid_t p : players)
        if (p > 0) end_child(p, SIGTERM);
    sh("pulseaudio -k >/dev/null 2>&1");
    // --check succeeds while the server still runs, so this waits for it to go, up to 50 pauses of
    // 100 ms, before its runtime folder is deleted.
    for (int i = 0; i < 50 && sh("pulseaudio --check >/dev/null 2>&1") == 0; ++i) std::this_thread::sleep_for(100ms);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
