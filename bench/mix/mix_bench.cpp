// The whole recording path against opusenc, in one run.
//
// Two simulated halves — a 48 kHz mono microphone and 44.1 kHz stereo system sound, both in 10 ms
// packets with device positions and time stamps on a virtual clock — go through clock placement,
// resampling, mixing, Opus encoding and the Ogg writer into a real file. The same stereo mix is
// written as a 16-bit WAV file and encoded by `opusenc --bitrate 48 --framesize 20`. The figures are
// audio seconds per CPU second for both, and the ratio of our CPU cost to opusenc's.
//
//   bench_mix [--seconds N] [--keep DIR]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "capture/mix/half_clock.hpp"
#include "capture/mix/mixer.hpp"
#include "capture/mix/recording_open.hpp"
#include "core/runtime/clock.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mivo;
using namespace mivo::mix;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A loop of speech-like sound: a few harmonics under a syllable-rate envelope, with some noise.
std::vector<float> speechy(std::size_t frames, int rate, int channels, double f0, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t * (1 + 0.02 * std::sin(2 * M_PI * 0.5 * t))) / h;
        for (int c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return out;
}

// Feeds the two halves through placement into the mixer, as the half pumps would.
struct Pipeline {
    static constexpr std::size_t kLoopPackets = 1'000;  // 10 s loops of each half's signal
    std::vector<float> mic = speechy(480 * kLoopPackets, 48'000, 1, 140.0, 1);
    std::vector<float> sys = speechy(441 * kLoopPackets, 44'100, 2, 210.0, 2);

    void run(Mixer& m, std::uint64_t packets) {
        VirtualClock clock;
        HalfClock mic_clock(48'000), sys_clock(44'100);
        const std::uint64_t t0 = boot_now_100ns(clock);
        std::vector<float> mono(441);
        for (std::uint64_t k = 0; k < packets; ++k) {
            clock.advance(std::chrono::milliseconds(10));
            const std::uint64_t stamp = t0 + k * 100'000;
            const std::size_t loop = k % kLoopPackets;
            std::span<const float> mic_packet(mic.data() + loop * 480, 480);
            auto pm = place_packet_on_clock(mic_clock, clock, k * 480, mic_packet, true, stamp, clock_shift_secs(m, mivo::capture::Half::mic));
            push_half_audio(m, mivo::capture::Half::mic, pm.time, pm.samples);
            // The meeting's sound is the mean of its channels.
            const float* st = sys.data() + loop * 441 * 2;
            for (std::size_t i = 0; i < 441; ++i) mono[i] = (st[2 * i] + st[2 * i + 1]) * 0.5f;
            auto ps = place_packet_on_clock(sys_clock, clock, k * 441, mono, true, stamp, clock_shift_secs(m, mivo::capture::Half::system));
            push_half_audio(m, mivo::capture::Half::system, ps.time, ps.samples);
        }
    }
};

// Keeps the mixed frames as a 16-bit stereo WAV file (for opusenc), encoding nothing.
class WavSink final : public capture::FrameSink {
public:
    explicit WavSink(fs::path path) : path_(std::move(path)), out_(path_, std::ios::binary) { out_.write(header_, 44); }
    Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) override {
        pcm_.resize(frame.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            const float v = std::fmax(-1.0f, std::fmin(1.0f, frame[i]));
            pcm_[i] = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
        }
        out_.write(reinterpret_cast<const char*>(pcm_.data()), static_cast<std::streamsize>(pcm_.size() * 2));
        data_bytes_ += pcm_.size() * 2;
        return std::span<const std::uint8_t>();
    }
    Status write_packet(std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
    Status close(std::uint64_t) override {
        auto put32 = [](char* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
        auto put16 = [](char* p, std::uint16_t v) { std::memcpy(p, &v, 2); };
        char* h = header_;
        std::memcpy(h, "RIFF", 4);
        put32(h + 4, static_cast<std::uint32_t>(36 + data_bytes_));
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        put16(h + 20, 1);
        put16(h + 22, 2);
        put32(h + 24, 48'000);
        put32(h + 28, 48'000 * 4);
        put16(h + 32, 4);
        put16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, static_cast<std::uint32_t>(data_bytes_));
        out_.seekp(0);
        out_.write(header_, 44);
        out_.close();
        if (!out_) return fail("the WAV file could not be written");
        return {};
    }
    const fs::path& path() const override { return path_; }

private:
    fs::path path_;
    std::ofstream out_;
    char header_[44]{};
    std::vector<std::int16_t> pcm_;
    std::uint64_t data_bytes_ = 0;
};

class NullSink final : public capture::FrameSink {
public:
    explicit NullSink(fs::path path) : path_(std::move(path)) {}
    Result<std::span<const std::uint8_t>> encode(std::span<const float>) override {
        return std::span<const std::uint8_t>();
    }
    Status write_packet(std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
    Status close(std::uint64_t) override { return {}; }
    const fs::path& path() const override { return path_; }

private:
    fs::path path_;
};

// Runs a program and gives the CPU seconds (user + system) it used, or a negative number on failure.
double child_cpu_seconds(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    std::string keep;
    mivo::bench::BenchArgs("bench_mix [--seconds 1..86400] [--keep DIR]")
        .option("--seconds", seconds, 1.0, 86'400.0)
        .option("--keep", keep)
        .parse_or_exit(argc, argv);
    const std::uint64_t packets = static_cast<std::uint64_t>(seconds * 100);

    std::random_device rd;
    const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("mivo-bench-mix-" + std::to_string(rd())) : fs::path(keep);
    fs::create_directories(dir);
    const fs::path ogg = dir / "pipeline.ogg", wav = dir / "mix.wav", opus = dir / "opusenc.opus";
    std::error_code ec;
    fs::remove(ogg, ec);

    Pipeline pipeline;

    // The stereo mix for opusenc (not timed).
    {
        auto m = create_mixer(wav, std::make_unique<WavSink>(wav));
        pipeline.run(*m, packets);
        note_written_max(*m);
        if (auto f = finish_recording(*m); !f) {
            std::fprintf(stderr, "bench_mix: %s\n", f.error().c_str());
            return 1;
        }
    }

    // Our pipeline, timed on this process's CPU clock.
    double ours_cpu = 0, ours_wall = 0, file_sec = 0;
    std::uint64_t ours_bytes = 0;
    {
        auto m = open_recording_writer(ogg);
        if (!m) {
            std::fprintf(stderr, "bench_mix: %s\n", m.error().c_str());
            return 1;
        }
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        pipeline.run(**m, packets);
        note_written_max(**m);
        auto f = finish_recording(**m);
        ours_cpu = cpu_seconds() - c0;
        ours_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        if (!f) {
            std::fprintf(stderr, "bench_mix: %s\n", f.error().c_str());
            return 1;
        }
        file_sec = f->file_duration_sec;
        ours_bytes = f->bytes;
    }

    // Placement, resampling and mixing alone: the same run into a sink that encodes nothing.
    double mix_only_cpu = 0;
    {
        auto m = create_mixer(dir / "none.ogg", std::make_unique<NullSink>(dir / "none.ogg"));
        const double c0 = cpu_seconds();
        pipeline.run(*m, packets);
        note_written_max(*m);
        (void)finish_recording(*m);
        mix_only_cpu = cpu_seconds() - c0;
    }

    const double theirs_cpu = child_cpu_seconds(
        {"opusenc", "--quiet", "--bitrate", "48", "--framesize", "20", wav.string(), opus.string()});
    if (theirs_cpu < 0) {
        std::fprintf(stderr, "bench_mix: opusenc failed or is not installed\n");
        return 1;
    }

    const double ours_rate = file_sec / ours_cpu, theirs_rate = file_sec / theirs_cpu;
    std::printf("audio seconds                      %.2f\n", file_sec);
    std::printf("pipeline CPU seconds               %.3f (wall %.3f)\n", ours_cpu, ours_wall);
    std::printf("  of which placement+mixing        %.3f\n", mix_only_cpu);
    std::printf("opusenc CPU seconds                %.3f\n", theirs_cpu);
    std::printf("pipeline audio s per CPU s         %.1f\n", ours_rate);
    std::printf("opusenc audio s per CPU s          %.1f\n", theirs_rate);
    std::printf("pipeline cost / opusenc cost       %.3f (goal <= 1.15)\n", ours_cpu / theirs_cpu);
    std::printf("pipeline file bytes                %llu\n", static_cast<unsigned long long>(ours_bytes));
    std::printf("opusenc file bytes                 %llu\n", static_cast<unsigned long long>(fs::file_size(opus, ec)));
    if (keep.empty()) fs::remove_all(dir, ec);
    return 0;
}
