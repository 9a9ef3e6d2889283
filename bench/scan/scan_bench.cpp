// Speech-scan speed, measured in one run:
//  1. a 300 s stereo piece scanned end to end (decode, decimate, 2 x 615 windows, the shipped model) by
//     the speech-scan child, started as the program starts it: its CPU seconds against the goal of 3,
//     and its wall time on an idle machine and beside as many busy loops as it has cores (goal: at
//     most twice the idle time: each loop and the child get a core's worth), then beside four times
//     as many loops, printed as a figure without a goal (no single thread can keep its idle time when
//     its fair share is a fraction of a core). The child is this bench itself, run with "--mivo-scan"
//     exactly as the program's entry runs it, unless --child names another program (an older build);
//  2. a benchmark model of MobileNet-v1 size over 1 230 windows with our engine and with ONNX Runtime
//     (onnxruntime-node run by node), both on one thread: the ratio of CPU times and GMAC/s.
// Options: --keep DIR keeps the work files there (default: a temporary folder, removed at the end);
// --ort DIR names a folder holding node_modules/onnxruntime-node; --child PROGRAM scans with that
// program's "--mivo-scan"; --loops N busy loops beside the second round of scans (default: as many as
// the cores this process may run on); --many N beside the third round (default: four times the cores;
// 0 leaves the round out); --runs N scans per round, the best counted (default 3); --scan-only 1 stops
// after the scans.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "capture/encode/ogg_opus_writer.hpp"
#include "capture/encode/opus_frame_encoder.hpp"
#include "capture/scan/engine/engine.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/scan_parent.hpp"
#include "capture/scan/speech_model.hpp"

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of the children this process has waited for.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double now_seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int die(const std::string& what) {
    std::fprintf(stderr, "bench_scan: %s\n", what.c_str());
    return 1;
}

// The 300 s piece: a tone swelling three times a second on the left, noise on both channels.
bool write_bench_piece(const fs::path& piece) {
    std::error_code ec;
    fs::remove(piece, ec);
    auto enc = mivo::capture::OpusFrameEncoder::create();
    auto w = mivo::capture::create_ogg_opus_file(piece, 1);
    if (!enc || !w) return false;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> frame(1920);
    std::uint64_t granule = 0;
    for (std::size_t at = 0; at < 300 * 48000; at += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = static_cast<double>(at + i) / 48000.0;
            frame[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t))) + noise(rng);
            frame[2 * i + 1] = noise(rng);
        }
        auto p = enc->encode_frame(frame);
        if (!p) return false;
        granule += 960;
        if (!w->write_packet(*p, granule)) return false;
    }
    return static_cast<bool>(w->close(granule));
}

struct ScanFigures {
    double wall = 0;
    double cpu = 0;
    bool answered = false;
};

// One scan through the child, as the program's judge runs it.
ScanFigures scan_once(const fs::path& child, const fs::path& piece) {
    ScanFigures f;
    const double c0 = children_cpu_seconds();
    const double w0 = now_seconds();
    const auto answer = mivo::capture::scan_piece_in_child(piece.string(), mivo::system_clock(), {child});
    f.wall = now_seconds() - w0;
    f.cpu = children_cpu_seconds() - c0;
    f.answered = answer && answer->left && answer->right && answer->left->size() == 615 && answer->right->size() == 615;
    return f;
}

// The best of `runs` scans (the least disturbed by the rest of the machine).
ScanFigures best_scan(const fs::path& child, const fs::path& piece, int runs) {
    ScanFigures best{1e9, 1e9, true};
    for (int i = 0; i < runs; ++i) {
        const ScanFigures f = scan_once(child, piece);
        best.answered = best.answered && f.answered;
        best.wall = std::min(best.wall, f.wall);
        best.cpu = std::min(best.cpu, f.cpu);
    }
    return best;
}

// Busy loops on the cores this process may run on (they inherit its affinity, as the child does).
std::vector<pid_t> start_busy_loops(int n) {
    std::vector<pid_t> loops;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) loops.push_back(pid);
    }
    return loops;
}

void stop_busy_loops(const std::vector<pid_t>& loops) {
    for (pid_t pid : loops) ::kill(pid, SIGKILL);
    for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
}

int allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo;
    // The child: this bench started with "--mivo-scan <piece>" scans exactly as the program's entry does.
    const std::vector<std::string> all(argv, argv + argc);
    if (capture::run_scan_child_if_asked(
            all,
            [](std::string_view line) {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            },
            capture::speech_model))
        return 0;

    std::string keep, ort, child;
    const int cores = std::max(1, allowed_cores());
    int loops = cores, many = 4 * cores, runs = 3, scan_only = 0;
    bench::BenchArgs(
        "bench_scan [--keep DIR] [--ort DIR] [--child PROGRAM] [--loops 0..256] [--many 0..256] [--runs 1..20] "
        "[--scan-only 0..1]")
        .option("--keep", keep)
        .option("--ort", ort)
        .option("--child", child)
        .option("--loops", loops, 0, 256)
        .option("--many", many, 0, 256)
        .option("--runs", runs, 1, 20)
        .option("--scan-only", scan_only, 0, 1)
        .parse_or_exit(argc, argv);
    std::random_device rd;
    const fs::path work = keep.empty() ? fs::temp_directory_path() / ("mivo-bench-scan-" + std::to_string(rd())) : fs::path(keep);
    fs::create_directories(work);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } cleanup{keep.empty() ? work : fs::path()};
    const fs::path self = child.empty() ? fs::read_symlink("/proc/self/exe") : fs::path(child);

    // ---- 1. a 300 s piece through the child, idle and beside busy loops ----
    const auto piece = work / "bench-piece.opus";
    if (!write_bench_piece(piece)) return die("cannot write the piece");
    const ScanFigures idle = best_scan(self, piece, runs);
    if (!idle.answered) return die("the child gave no scores for the piece (" + self.string() + ")");
    std::printf("scan of a 300 s piece by the child (%s), best of %d: %.2f s wall, %.2f s CPU (goal: at most 3 s CPU)\n",
                self.filename().c_str(), runs, idle.wall, idle.cpu);
    // Beside as many loops as cores, the child's fair share is a whole core: the goal row. Beside
    // more, its share is cores / (loops + 1) of one: a figure only.
    for (const int n : {loops, many}) {
        if (n <= 0) continue;
        const auto busy_loops = start_busy_loops(n);
        const ScanFigures busy = best_scan(self, piece, runs);
        stop_busy_loops(busy_loops);
        if (!busy.answered) return die("the child gave no scores beside the busy loops");
        const bool goal = n <= cores;
        std::printf("beside %d busy loops on the same %d cores: %.2f s wall (%.2fx idle%s), %.2f s CPU\n", n, cores,
                    busy.wall, busy.wall / idle.wall, goal ? "; goal: at most 2x" : "; a figure, no goal", busy.cpu);
    }
    if (scan_only) return 0;

    // ---- 2. the benchmark model, ours and ONNX Runtime, each on one thread ----
    engine::use_one_thread();
    const auto model_path = work / "bench-model.onnx";
    const auto float_path = work / "bench-model-float.onnx";
    const std::string make = std::string("/usr/bin/python3 '") + MIVO_SOURCE_DIR + "/tools/make_bench_model.py' '" +
                             model_path.string() + "' '" + float_path.string() + "'";
    if (std::system(make.c_str()) != 0) return die("tools/make_bench_model.py failed");
    std::ifstream f(model_path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    constexpr int kRuns = 1230;
    constexpr double kMacs = 69165056.0;
    const double l0 = cpu_seconds();
    auto model = engine::Model::load(bytes, {1, 1, 96, 64});
    if (!model) return die(model.error());
    auto session = (*model)->new_session();
    if (!session) return die(session.error());
    const double load_cpu = cpu_seconds() - l0;
    std::vector<float> patch(96 * 64);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (auto& x : patch) x = u(rng);
    if (!session->run(patch)) return die("first run failed");
    const double r0 = cpu_seconds();
    for (int i = 0; i < kRuns; ++i)
        if (!session->run(patch)) return die("run failed");
    const double ours = cpu_seconds() - r0;
    std::printf("benchmark model, our engine (one thread): load %.2f s, %d runs %.2f s CPU, %.2f GMAC/s\n", load_cpu, kRuns,
                ours, kMacs * kRuns / ours / 1e9);

    if (ort.empty()) {
        std::printf("ONNX Runtime: not measured (no --ort folder given)\n");
        return 0;
    }
    const auto script = work / "ort_bench.js";
    std::ofstream(script) << "const ort = require('" << ort << "/node_modules/onnxruntime-node');\n"
                          << "(async () => {\n"
                          << "  const s = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1, interOpNumThreads: 1});\n"
                          << "  const x = new Float32Array(96 * 64).map((_, i) => Math.sin(i) * 3);\n"
                          << "  const feeds = {patch: new ort.Tensor('float32', x, [1, 1, 96, 64])};\n"
                          << "  await s.run(feeds);\n"
                          << "  const c0 = process.cpuUsage();\n"
                          << "  for (let i = 0; i < " << kRuns << "; ++i) await s.run(feeds);\n"
                          << "  const c = process.cpuUsage(c0);\n"
                          << "  console.log(((c.user + c.system) / 1e6).toFixed(3));\n"
                          << "})().catch(e => { console.error(String(e)); process.exit(1); });\n";
    auto ort_seconds = [&](const fs::path& m) -> double {
        const std::string cmd = "node '" + script.string() + "' '" + m.string() + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1;
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        const int rc = ::pclose(p);
        if (!got || rc != 0) {
            std::printf("ONNX Runtime: could not run (node exit %d)\n", rc);
            return -1;
        }
        return std::atof(line);
    };
    const double theirs = ort_seconds(model_path);
    if (theirs <= 0) return 0;
    std::printf("benchmark model, ONNX Runtime (one thread): %d runs %.2f s CPU, %.2f GMAC/s\n", kRuns, theirs,
                kMacs * kRuns / theirs / 1e9);
    std::printf("CPU-time ratio ours / ONNX Runtime: %.2f (goal: at most 1.0)\n", ours / theirs);
    // ONNX Runtime keeps weight DequantizeLinear nodes and runs them every time; the same model with
    // float weights shows its convolutions alone.
    const double theirs_f = ort_seconds(float_path);
    if (theirs_f <= 0) return 0;
    std::printf("float-weight twin, ONNX Runtime: %d runs %.2f s CPU, %.2f GMAC/s; ratio ours / ONNX Runtime %.2f\n", kRuns,
                theirs_f, kMacs * kRuns / theirs_f / 1e9, ours / theirs_f);
    return 0;
}
