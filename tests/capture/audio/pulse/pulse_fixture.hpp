// A private PulseAudio server in user mode for tests: a null sink "meeting" (the meeting's sound,
// heard through its monitor), a null sink "voice" and a microphone "mic" remapped from
// voice.monitor. Tones are played into them with paplay.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mivo::testing {

inline bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Starts a program without a shell; gives its process id (0 when it could not start).
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class PulseServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
        dir = std::filesystem::temp_directory_path() /
              ("mivo-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
        std::filesystem::create_directories(dir);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        // No session bus: on the desktop's bus the server would claim the sound server's name, or
        // fail to start where the desktop's own sound server holds it (as a second test's would).
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-session-bus").string()).c_str(), 1);
        ASSERT_EQ(run("pulseaudio -D -n --exit-idle-time=-1 --load=\"module-native-protocol-unix\" "
                      "--load=\"module-null-sink sink_name=meeting\" --load=\"module-null-sink sink_name=voice\" "
                      ">/dev/null 2>&1"),
                  0);
        started = true;
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            up = run("pactl info >/dev/null 2>&1") == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(up) << "the PulseAudio server did not come up";
        ASSERT_EQ(run("pactl load-module module-remap-source master=voice.monitor source_name=mic >/dev/null"), 0);
        ASSERT_EQ(run("pactl set-default-sink meeting && pactl set-default-source mic"), 0);
    }
    void TearDown() override {
        for (pid_t p : children) stop_child(p);
        if (started) {
            run("pulseaudio -k >/dev/null 2>&1");
            // Wait for the server to be gone before its folder goes.
            for (int i = 0; i < 50 && run("pulseaudio --check >/dev/null 2>&1") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // A stereo 48 kHz WAV of a sine tone.
    std::filesystem::path tone(double hz, double seconds, double volume = 0.3) {
        auto path = dir / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav");
        const int rc = run("sox -n -r 48000 -c 2 -b 16 " + path.string() + " synth " + std::to_string(seconds) + " sine " +
                           std::to_string(hz) + " vol " + std::to_string(volume));
        if (rc != 0) ADD_FAILURE() << "sox could not make " << path;
        return path;
    }
    void play(const std::string& sink, const std::filesystem::path& wav) {
        const pid_t pid = spawn({"paplay", "-d", sink, wav.string()});
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }

    std::filesystem::path dir;
    bool started = false;
    std::vector<pid_t> children;
};

// Energy of one frequency in a channel (Goertzel), per sample.
inline double tone_power(const std::vector<float>& interleaved, int channel, double hz, double rate = 48000.0) {
    const double w = 2.0 * 3.14159265358979323846 * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += 2, ++n) {
        const double s0 = interleaved[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) return 0;
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(n * n);
}

}  // namespace mivo::testing
