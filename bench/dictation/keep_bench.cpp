// Kept dictation audio: our 16 kHz mono Ogg/Opus path (24 kbit/s, VoIP, 20 ms frames) against opusenc
// (opus-tools) on the same 60 s of speech-like audio in the same run. The reported time is ours;
// opusenc_over_ours is opusenc's time (process start, WAV reading and file writing included) divided
// by ours, so above 1 / 1.15 ≈ 0.87 means we are within the goal. Run: bench_dictation_keep
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictation/engine/keep_writer.hpp"

namespace {

// Speech-like mono at 16 kHz: a gliding voice with a syllable-rate envelope and a little noise, as
// 100 ms chunks of 16-bit little-endian PCM.
std::vector<std::vector<std::uint8_t>> speech_chunks(std::size_t seconds) {
    std::vector<std::vector<std::uint8_t>> out;
    // The seed is fixed and, like the phase, lives outside the loops: every run gets the same
    // samples, and both carry on across chunk borders.
    std::uint32_t seed = 7;
    double phase = 0;
    for (std::size_t c = 0; c < seconds * 10; ++c) {
        std::vector<std::uint8_t> chunk(3200);
        for (std::size_t i = 0; i < 1600; ++i) {
            const double t = static_cast<double>(c * 1600 + i) / 16000.0;
            // Adds up the phase step by step because the pitch glides between 90 and 190 Hz;
            // computing it as pitch times t would distort the glide.
            phase += 2 * M_PI * (140 + 50 * std::sin(2 * M_PI * 0.6 * t)) / 16000.0;
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            // Unsigned arithmetic wraps modulo 2^32. The top 24 bits divided by 2^24 give 0 up to
            // just below 1, so the noise stays within ±0.015.
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.03;
            const double v = env * (0.4 * std::sin(phase) + 0.15 * std::sin(3 * phase)) + noise;
            // Cannot overflow 16 bits: the magnitude is at most 0.4 + 0.15 + 0.015 = 0.565, about
            // 18513 after scaling.
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
            chunk[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
            chunk[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
        }
        out.push_back(std::move(chunk));
    }
    return out;
}

// Adds up the sizes first, since the header states them ahead of the samples. The numbers go out
// in the machine's own byte order, so this relies on a little-endian host, as WAV requires.
void write_wav(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::uint32_t bytes = 0;
    for (const auto& c : chunks) bytes += static_cast<std::uint32_t>(c.size());
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // 36 is what follows this field before the samples: 4 for "WAVE", 8 + 16 for the format chunk,
    // 8 for the data chunk's head. 60 s give 1920000 + 36.
    u32(bytes + 36);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second: 16000 samples of 2 bytes, in step with the block size and bit depth below.
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (const auto& c : chunks) out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
}

void BM_KeptAudioVersusOpusenc(benchmark::State& state) {
    // Checked before the folder is made, so this early return leaves nothing to remove.
    if (std::system("command -v opusenc >/dev/null 2>&1") != 0) {
        state.SkipWithError("opusenc is not installed");
        return;
    }
    const auto chunks = speech_chunks(60);
    const auto dir = std::filesystem::temp_directory_path() / ("mivo-bench-keep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "in.wav";
    const auto opus = dir / "out.opus";
    write_wav(wav, chunks);
    const std::string command =
        "opusenc --quiet --bitrate 24 --framesize 20 '" + wav.string() + "' '" + opus.string() + "'";
    double ours_total = 0, theirs_total = 0;
    std::size_t ours_bytes = 0;
    // Both encoders run in each iteration, so a change in machine load tends to touch both totals.
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        auto kept = mivo::dictation::encode_kept_audio(chunks);
        const auto b = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto c = std::chrono::steady_clock::now();
        // Leaves by break, not return, so that the folder is still removed below. If both fail,
        // our encoder's error is the one reported.
        if (!kept || rc != 0) {
            state.SkipWithError(kept ? "opusenc failed" : kept.error().c_str());
            break;
        }
        ours_bytes = kept->bytes.size();
        const double ours = std::chrono::duration<double>(b - a).count();
        ours_total += ours;
        theirs_total += std::chrono::duration<double>(c - b).count();
        // With manual timing only this value counts, which keeps opusenc's run out of the reported
        // time.
        state.SetIterationTime(ours);
    }
    // Stays zero when the first iteration fails; skipping then avoids a division by zero and
    // asking the size of an output that may not exist.
    if (ours_total > 0) {
        state.counters["opusenc_over_ours"] = theirs_total / ours_total;
        // Wall time per second of speech: 1.2 s in total over 5 iterations gives 1000 * 1.2 / 5 /
        // 60 = 4 ms.
        state.counters["ours_cpu_ms_per_speech_s"] = 1000.0 * ours_total / static_cast<double>(state.iterations()) / 60.0;
        state.counters["ours_bytes"] = static_cast<double>(ours_bytes);
        state.counters["opusenc_bytes"] = static_cast<double>(std::filesystem::file_size(opus));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeptAudioVersusOpusenc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
