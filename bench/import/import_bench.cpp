// Pulls the sound track out of a large MP4 (made once with ffmpeg from generated sound, looped
// without re-encoding, and a small video track) with copy_sound_track, and with
// "ffmpeg -i in.mp4 -vn -c:a copy out.m4a" in the same run. Each side runs in a child process so
// its peak memory is its own. Goals: time ratio at most 1.0; the program's peak memory bounded by
// the index (moov) size, not the file size.
//
// Usage: bench_import [--mib N] [--dir D] [--runs R]   (defaults: 1024 MiB, /tmp/mivo-bench-import, 3)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/import/sound_copy.hpp"

namespace fs = std::filesystem;
using namespace mivo::service;

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs `body` in a child process; its wall time, peak memory and exit status.
template <class F>
Run in_child(F body) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = u.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int exec(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
}

int sh(const std::vector<std::string>& argv) {
    return in_child([&] { return exec(argv); }).status;
}

// The index's payload size: the last "moov" box of the file.
std::uint64_t index_bytes(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return 0;
    std::uint64_t at = 0, found = 0, len = fs::file_size(p);
    while (at + 8 <= len) {
        unsigned char h[16];
        if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) break;
        std::uint64_t size = (std::uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        } else if (size == 0) {
            size = len - at;
        }
        if (size < 8) break;
        if (std::string(reinterpret_cast<char*>(h + 4), 4) == "moov") found = size;
        at += size;
    }
    std::fclose(f);
    return found;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    fs::path dir = "/tmp/mivo-bench-import";
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--mib") mib = std::stoull(argv[i + 1]);
        else if (k == "--dir") dir = argv[i + 1];
        else if (k == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    }
    fs::create_directories(dir);
    const fs::path seed = dir / "seed.m4a", video = dir / "seed-video.mp4";
    const fs::path input = dir / ("in-" + std::to_string(mib) + "MiB.mp4");
    if (!fs::exists(input)) {
        // 60 s of AAC, looped without re-encoding up to the size asked for.
        if (sh({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=48000:duration=60",
                "-ac", "2", "-c:a", "aac", "-b:a", "320k", seed.string()}) != 0 ||
            sh({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=60", "-c:v",
                "mpeg4", video.string()}) != 0) {
            std::fprintf(stderr, "could not make the input with ffmpeg\n");
            return 1;
        }
        const std::uint64_t loops = std::max<std::uint64_t>(1, mib * 1024 * 1024 / fs::file_size(seed));
        if (sh({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", seed.string(),
                "-stream_loop", std::to_string(loops - 1), "-i", video.string(), "-map", "0:a", "-map", "1:v", "-c",
                "copy", "-shortest", input.string()}) != 0) {
            std::fprintf(stderr, "could not make the input with ffmpeg\n");
            return 1;
        }
    }
    const std::uint64_t file_bytes = fs::file_size(input);
    const std::uint64_t moov = index_bytes(input);
    std::vector<double> ours, theirs;
    long our_peak = 0, their_peak = 0;
    for (int i = 0; i < runs; ++i) {
        const fs::path a = dir / "ours.m4a", b = dir / "ffmpeg.m4a";
        fs::remove(a);
        fs::remove(b);
        Run r = in_child([&] { return copy_sound_track(input.string(), a.string()) ? 0 : 1; });
        if (r.status != 0) {
            auto err = copy_sound_track(input.string(), a.string());
            std::fprintf(stderr, "copy failed: %s\n", err ? "?" : sound_track_error_text(err.error()).c_str());
            return 1;
        }
        Run f = in_child([&] {
            return exec({"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-vn", "-c:a", "copy", b.string()});
        });
        if (f.status != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        ours.push_back(r.seconds);
        theirs.push_back(f.seconds);
        our_peak = std::max(our_peak, r.peak_kib);
        their_peak = std::max(their_peak, f.peak_kib);
        if (i == runs - 1)
            std::printf("output: ours %llu bytes, ffmpeg %llu bytes\n",
                        static_cast<unsigned long long>(fs::file_size(a)), static_cast<unsigned long long>(fs::file_size(b)));
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("input: %.1f MiB, index %.1f KiB\n", file_bytes / 1048576.0, moov / 1024.0);
    std::printf("wall time (median of %d): ours %.3f s, ffmpeg %.3f s, ratio %.2f (goal <= 1.0: %s)\n", runs,
                median(ours), median(theirs), ratio, ratio <= 1.0 ? "met" : "missed");
    // Bounded by the index: the index, its rebuilt copy, the chunk list and fixed buffers (1 MiB
    // copy piece, 8 KiB write buffer) on top of the process's own start-up memory.
    std::printf("peak memory: ours %ld KiB, ffmpeg %ld KiB; ours minus index x3 = %ld KiB (file is %.0f KiB)\n", our_peak,
                their_peak, our_peak - static_cast<long>(3 * moov / 1024), file_bytes / 1024.0);
    return 0;
}
