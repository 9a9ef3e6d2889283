// Encoding a stereo recording through our encoder and Ogg/Opus writer into memory, and the same
// signal through opusenc (opus-tools) in the same run, so the ratio between the two can be compared
// across machines. Run: bench_encode [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/opus_frame_encoder.hpp"

namespace {

using namespace mivo::capture;
using mivo::codec::MemorySink;
using mivo::codec::OggOpusEncoder;
using mivo::codec::OpusFrameEncoder;
namespace codec = mivo::codec;

// Speech-like stereo: a gliding tone with syllable-rate envelope on the left, tones and noise on the right.
std::vector<float> stereo_signal(std::size_t frames) {
    std::vector<float> s(frames * 2);
    std::uint32_t seed = 1;
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        phase += 2 * M_PI * (180 + 60 * std::sin(2 * M_PI * 0.7 * t)) / 48000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.05;
        s[2 * i] = static_cast<float>(0.4 * envelope * std::sin(phase));
        s[2 * i + 1] = static_cast<float>(0.15 * std::sin(2 * M_PI * 523 * t) + 0.1 * std::sin(2 * M_PI * 784 * t) + noise);
    }
    return s;
}

// Encodes and writes the whole signal; gives the stream's size.
std::size_t encode_into_memory(const std::vector<float>& pcm, std::vector<std::uint8_t>& out) {
    out.clear();
    auto writer = open_recording_stream(std::make_unique<MemorySink>(out), kMeetingSerial);
    if (!writer) return 0;
    std::uint64_t granule = 0;
    for (std::size_t at = 0; at + 1920 <= pcm.size(); at += 1920) {
        granule += 960;
        if (!writer->write(std::span<const float>(pcm).subspan(at, 1920), granule)) return 0;
    }
    if (!writer->close(granule)) return 0;
    return out.size();
}

void write_wav16(const std::filesystem::path& path, const std::vector<float>& pcm) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    for (float x : pcm) {
        const float c = std::max(-1.0f, std::min(1.0f, x));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(c * 32767.0f))));
    }
}

void BM_EncodeToMemory(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const auto pcm = stereo_signal(seconds * 48000);
    std::vector<std::uint8_t> out;
    out.reserve(seconds * 8000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode_into_memory(pcm, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (bytes == 0) state.SkipWithError("encoding failed");
    state.counters["audio_x_realtime"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(seconds);
}
BENCHMARK(BM_EncodeToMemory)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The page layer alone: the packets of a minute of audio written and closed.
void BM_WritePagesOnly(benchmark::State& state) {
    const auto pcm = stereo_signal(60 * 48000);
    auto encoder = OpusFrameEncoder::create();
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t at = 0; at + 1920 <= pcm.size(); at += 1920)
        packets.push_back(*encoder->encode_frame(std::span<const float>(pcm).subspan(at, 1920)));
    std::vector<std::uint8_t> out;
    out.reserve(600000);
    codec::OggOpusSettings pages_only = recording_stream(kMeetingSerial);
    pages_only.packets_only = true;
    for (auto _ : state) {
        out.clear();
        auto writer = OggOpusEncoder::open(std::make_unique<MemorySink>(out), pages_only);
        std::uint64_t granule = 0;
        for (const auto& p : packets) {
            granule += 960;
            (void)writer->write_packet(p, granule);
        }
        (void)writer->close(granule);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WritePagesOnly)->Unit(benchmark::kMicrosecond);

// Our path and opusenc on the same 60 s signal in the same run; the reported time is ours, and
// opusenc_over_ours is opusenc's time (process start, WAV reading and file writing included) divided
// by ours.
void BM_OursVersusOpusenc(benchmark::State& state) {
    if (std::system("command -v opusenc >/dev/null 2>&1") != 0) {
        state.SkipWithError("opusenc is not installed");
        return;
    }
    const std::size_t seconds = 60;
    const auto pcm = stereo_signal(seconds * 48000);
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-bench-encode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "in.wav";
    const auto opus = dir / "out.opus";
    write_wav16(wav, pcm);
    const std::string command = "opusenc --quiet --bitrate 48 --framesize 20 '" + wav.string() + "' '" + opus.string() + "'";
    std::vector<std::uint8_t> out;
    double ours_total = 0, theirs_total = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        encode_into_memory(pcm, out);
        const auto b = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto c = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("opusenc failed");
            break;
        }
        const double ours = std::chrono::duration<double>(b - a).count();
        ours_total += ours;
        theirs_total += std::chrono::duration<double>(c - b).count();
        state.SetIterationTime(ours);
    }
    if (ours_total > 0) {
        state.counters["opusenc_over_ours"] = theirs_total / ours_total;
        state.counters["ours_bytes"] = static_cast<double>(out.size());
        state.counters["opusenc_bytes"] = static_cast<double>(std::filesystem::file_size(opus));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OursVersusOpusenc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Google Benchmark's own flags (--benchmark_filter=... and the rest; --help lists them); anything
// else is refused with exit 2 like the other bench programs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::fprintf(stderr, "usage: bench_encode [--benchmark_... flags, see --help]\n");
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
