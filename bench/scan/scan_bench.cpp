// Speech-scan speed, measured in one run:
//  1. a 300 s stereo piece scanned end to end (decode, decimate, 2 x 615 windows) by the speech-scan
//     child, started as the program starts it, with this build's model and with the reference (the
//     model shipped before, kept as bench/scan/reference_model.onnx), taken in turns on one core: the
//     ratio of their CPU times against the goal of at most 0.55. The child is this bench itself, run
//     with "--mivo-scan" exactly as the program's entry runs it, unless --child names another program
//     (the real `mivo`, whose start-up then counts); --reference-child names a program (an older
//     build) whose own scan is the reference instead;
//  2. where the time goes on that core, in parts that do not overlap, each measured on its own in
//     this process: the child's start-up (the child started without a piece), reading and decoding the
//     piece (with libopus's own share of it), loading the model, and its windows; the rest is the
//     child's whole less these parts. The windows' split into oneDNN's steps and the engine's own comes
//     from a further run that times every step, whose clock readings are counted in no part;
//  3. the scan as background work: as many busy loops as this process has cores, in a session of their
//     own as another program's would be, count their work in turns without and with a scan child
//     running beside them: the share of their work they lose to it (goal: at most 5 %);
//  4. a benchmark model of MobileNet-v1 size over 1 230 windows with our engine and with ONNX Runtime
//     (onnxruntime-node run by node), both on one thread: the ratio of CPU times and GMAC/s.
// Options: --keep DIR keeps the work files there (default: a temporary folder, removed at the end);
// --ort DIR names a folder holding node_modules/onnxruntime-node; --child PROGRAM and
// --reference-child PROGRAM as above; --reference FILE another reference model; --loops N busy loops
// for round 3 (default: as many as the cores this process may run on; 0 leaves the round out);
// --window S seconds of each turn of round 3 (default 2) and --turns N pairs of turns (default 7);
// --runs N scans per side in round 1, the best counted (default 3); --scan-only 1 stops after round 3.
#include <fcntl.h>
#include <opus.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "capture/encode/buffered_file_reader.hpp"
#include "codec/ogg_opus/file_handle.hpp"
#include "capture/encode/recording_stream.hpp"
#include "capture/scan/background_priority.hpp"
#include "capture/scan/engine/engine.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/scan_parent.hpp"
#include "capture/scan/scan_reader.hpp"
#include "capture/scan/speech_model.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The child scans with the model file this names instead of the embedded one.
constexpr const char* kModelVariable = "MIVO_BENCH_SCAN_MODEL";
// The child lowers its priority as this build's child does and then runs the program this names in
// its place (an older build, whose child may not lower its own): both sides of a comparison then
// meet the machine at the same priority.
constexpr const char* kExecVariable = "MIVO_BENCH_SCAN_PROGRAM";

double seconds_of(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9; }

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return seconds_of(ts);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return seconds_of(ts);
}

double rusage_seconds(const rusage& ru) {
    auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds of the children this process has waited for.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return rusage_seconds(ru);
}

double now_seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int die(const std::string& what) {
    std::fprintf(stderr, "bench_scan: %s\n", what.c_str());
    return 1;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The model the child scans with: the file kModelVariable names, else the embedded one.
const mivo::capture::SpeechModelOutcome& child_model() {
    static const mivo::capture::SpeechModelOutcome outcome = [] {
        const char* file = std::getenv(kModelVariable);
        if (!file || !*file) return mivo::capture::load_speech_model();
        const auto bytes = file_bytes(file);
        return mivo::capture::load_speech_model_from(bytes);
    }();
    return outcome;
}

// The 300 s piece: a tone swelling three times a second on the left, noise on both channels.
bool write_bench_piece(const fs::path& piece) {
    std::error_code ec;
    fs::remove(piece, ec);
    auto w = mivo::capture::create_recording_file(piece, 1);
    if (!w) return false;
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
        granule += 960;
        if (!w->write(frame, granule)) return false;
    }
    return static_cast<bool>(w->close(granule));
}

// How a round starts the child: which program, and the model file it is told to use (none: its own).
struct Side {
    fs::path program;
    std::string model_file;
    std::string exec;  // a program the child runs in its place, at the priority this build's child takes
};

struct ScanFigures {
    double wall = 1e9;
    double cpu = 1e9;
    bool answered = true;
};

// One scan through the child, as the program's judge runs it.
void set_side_environment(const Side& side) {
    ::unsetenv(kModelVariable);
    ::unsetenv(kExecVariable);
    if (!side.model_file.empty()) ::setenv(kModelVariable, side.model_file.c_str(), 1);
    if (!side.exec.empty()) ::setenv(kExecVariable, side.exec.c_str(), 1);
}

ScanFigures scan_once(const Side& side, const fs::path& piece) {
    set_side_environment(side);
    ScanFigures f;
    const double c0 = children_cpu_seconds();
    const double w0 = now_seconds();
    const auto answer = mivo::capture::scan_piece_in_child(piece.string(), mivo::system_clock(), {side.program});
    f.wall = now_seconds() - w0;
    f.cpu = children_cpu_seconds() - c0;
    f.answered = answer && answer->left && answer->right && answer->left->size() == 615 && answer->right->size() == 615;
    set_side_environment({});
    return f;
}

void keep_best(ScanFigures& best, const ScanFigures& f) {
    best.answered = best.answered && f.answered;
    best.wall = std::min(best.wall, f.wall);
    best.cpu = std::min(best.cpu, f.cpu);
}

// Starts `argv` with standard input and output on the null device; 0 when it cannot be started.
// `background`: as the program starts a scan child, in a session of its own, lowered at once.
pid_t spawn_quiet(const std::vector<std::string>& args, bool background = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (background) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    if (background) (void)mivo::capture::lower_to_background_priority(pid);
    return pid;
}

// CPU seconds of the child's start-up alone: the program started with "--mivo-scan" and no piece,
// which ends at once.
double startup_cpu(const Side& side) {
    set_side_environment(side);
    const pid_t pid = spawn_quiet({side.program.string(), std::string(mivo::capture::kScanSwitch)});
    set_side_environment({});
    if (pid <= 0) return -1;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return -1;
    return rusage_seconds(ru);
}

// Scores both channels' windows as the child does, one window after another; false when a run fails.
bool run_windows(mivo::engine::Session& session, const mivo::capture::DecodedPiece& piece) {
    using namespace mivo;
    std::vector<float> window(capture::kScanWindow);
    for (const auto* channel : {&piece.left, &piece.right}) {
        const auto& z = *channel;
        for (std::size_t s : capture::scan_window_starts(z.size())) {
            std::fill(window.begin(), window.end(), 0.0f);
            const std::size_t n = std::min(capture::kScanWindow, z.size() - std::min(s, z.size()));
            std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(s), n, window.begin());
            if (!session.run(window)) return false;
        }
    }
    return true;
}

// Where a model's time goes, best of `runs`: its load (and a session's), and the windows of both
// channels run as the child runs them. A further run times every step, which splits the windows into
// oneDNN's steps and the engine's own; its clock readings cost time of their own (`timing`, the timed
// run's excess), so that run gives only the split's shares, never a part's seconds.
struct WindowSplit {
    double load = 1e9, windows = 1e9, onednn_share = 0, timing = 0;
    bool ok = false;
};

WindowSplit window_split(std::span<const std::uint8_t> bytes, const mivo::capture::DecodedPiece& piece, int runs) {
    using namespace mivo;
    WindowSplit w;
    for (int i = 0; i <= runs; ++i) {
        const bool timed = i == runs;
        const double l0 = thread_cpu_seconds();
        auto model = engine::Model::load(bytes, {static_cast<std::int64_t>(capture::kScanWindow)});
        if (!model) return w;
        auto session = (*model)->new_session();
        if (!session) return w;
        if (!timed) w.load = std::min(w.load, thread_cpu_seconds() - l0);
        if (timed) session->time_steps();
        const double r0 = thread_cpu_seconds();
        if (!run_windows(*session, piece)) return w;
        const double spent = thread_cpu_seconds() - r0;
        if (!timed) {
            w.windows = std::min(w.windows, spent);
            continue;
        }
        w.timing = spent - w.windows;
        double onednn = 0, own = 0;
        const auto ops = (*model)->step_ops();
        for (std::size_t k = 0; k < ops.size(); ++k) (engine::runs_on_onednn(ops[k]) ? onednn : own) += session->step_seconds()[k];
        w.onednn_share = onednn + own > 0 ? onednn / (onednn + own) : 0;
    }
    w.ok = true;
    return w;
}

// CPU seconds of decoding the piece's packets with libopus alone (no decimation, nothing kept).
double opus_only_cpu(const fs::path& piece) {
    using namespace mivo::capture;
    auto file = mivo::codec::FileHandle::open_read(piece);
    if (!file) return -1;
    BufferedFileReader buffered = new_buffered_file_reader(BufferedFileReader::kScanCapacity, std::move(*file));
    OggPacketReader reader = open_scan_reader(buffered, true);
    int err = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    if (!dec) return -1;
    std::vector<float> buf(2 * 5760);
    double spent = 0;
    int packets = 0;
    for (;;) {
        auto next = reader.next();
        if (next.kind != OggPacketReader::Kind::kPacket) break;
        if (++packets <= 2) continue;
        const double t0 = thread_cpu_seconds();
        const int n = opus_decode_float(dec, next.packet.empty() ? nullptr : next.packet.data(), static_cast<opus_int32>(next.packet.size()),
                          buf.data(), 5760, 0);
        spent += thread_cpu_seconds() - t0;
        if (n < 0) break;
    }
    opus_decoder_destroy(dec);
    return spent;
}

// Busy loops in a session of their own (as another program's would be), each adding to its own
// counter in memory shared with this process.
struct BusyLoops {
    std::vector<pid_t> pids;
    std::atomic<std::uint64_t>* counters = nullptr;
    int n = 0;

    explicit BusyLoops(int count) : n(count) {
        void* mem = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>) * 64 * static_cast<std::size_t>(std::max(1, n)),
                           PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return;
        counters = static_cast<std::atomic<std::uint64_t>*>(mem);
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
                ::setsid();
                auto& c = counters[64 * i];  // a cache line of its own
                for (;;) {
                    volatile std::uint64_t x = 0;
                    for (int k = 0; k < 1000; ++k) x = x + 1;
                    c.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        if (counters) ::munmap(counters, sizeof(std::atomic<std::uint64_t>) * 64 * static_cast<std::size_t>(std::max(1, n)));
    }
    std::uint64_t work() const {
        std::uint64_t sum = 0;
        for (int i = 0; i < n; ++i) sum += counters[64 * i].load(std::memory_order_relaxed);
        return sum;
    }
};

// The busy loops' work per second over `seconds`, while `beside` keeps a scan child running when set:
// a child that ends is started again, and one still running at the end is killed. Adds the scan
// children's CPU seconds to `scan_cpu`.
double loops_rate(const BusyLoops& loops, double seconds, const std::vector<std::string>* beside, double& scan_cpu) {
    pid_t child = 0;
    auto reap = [&](bool kill) {
        if (child <= 0) return;
        if (kill) ::kill(child, SIGKILL);
        int status = 0;
        rusage ru{};
        if (::wait4(child, &status, kill ? 0 : WNOHANG, &ru) == child) {
            scan_cpu += rusage_seconds(ru);
            child = 0;
        }
    };
    const double t0 = now_seconds();
    const std::uint64_t w0 = loops.work();
    double t = t0;
    while ((t = now_seconds()) - t0 < seconds) {
        if (beside) {
            reap(false);
            if (child == 0) child = spawn_quiet(*beside, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::uint64_t w1 = loops.work();
    reap(true);
    return static_cast<double>(w1 - w0) / (t - t0);
}

std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

bool pin_to(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

double share(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo;
    // The child: this bench started with "--mivo-scan <piece>" scans exactly as the program's entry
    // does, with the model kModelVariable names when it names one.
    const std::vector<std::string> all(argv, argv + argc);
    if (const char* program = std::getenv(kExecVariable); program && *program && all.size() >= 2 && all[1] == capture::kScanSwitch) {
        if (all.size() >= 3) (void)capture::lower_to_background_priority();
        std::vector<char*> args(argv, argv + argc + 1);
        args[0] = const_cast<char*>(program);
        ::unsetenv(kExecVariable);
        ::execv(program, args.data());
        return 127;
    }
    if (capture::run_scan_child_if_asked(
            all,
            [](std::string_view line) {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            },
            child_model))
        return 0;

    std::string keep, ort, child, reference_child;
    std::string reference = std::string(MIVO_SOURCE_DIR) + "/bench/scan/reference_model.onnx";
    const std::vector<int> cores = allowed_cores();
    int loops = std::max<int>(1, static_cast<int>(cores.size())), runs = 3, scan_only = 0, window = 2, turns = 7;
    bench::BenchArgs(
        "bench_scan [--keep DIR] [--ort DIR] [--child PROGRAM] [--reference-child PROGRAM] [--reference FILE] "
        "[--loops 0..256] [--window 1..60] [--turns 1..50] [--runs 1..20] [--scan-only 0..1]")
        .option("--keep", keep)
        .option("--ort", ort)
        .option("--child", child)
        .option("--reference-child", reference_child)
        .option("--reference", reference)
        .option("--loops", loops, 0, 256)
        .option("--window", window, 1, 60)
        .option("--turns", turns, 1, 50)
        .option("--runs", runs, 1, 20)
        .option("--scan-only", scan_only, 0, 1)
        .parse_or_exit(argc, argv);
    if (cores.empty()) return die("cannot read the cores this process may run on");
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
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const Side this_side{child.empty() ? self : fs::path(child), {}, {}};
    const Side ref_side = reference_child.empty() ? Side{self, reference, {}} : Side{self, {}, reference_child};
    const auto reference_bytes = file_bytes(reference);
    if (reference_child.empty() && reference_bytes.empty()) return die("cannot read the reference model " + reference);

    // ---- 1. a 300 s piece through the child, this build against the reference, on one core ----
    const auto piece = work / "bench-piece.opus";
    if (!write_bench_piece(piece)) return die("cannot write the piece");
    const int core = cores.back();
    if (!pin_to({core})) return die("cannot keep to one core");
    ScanFigures now_fig, ref_fig;
    for (int i = 0; i < runs; ++i) {  // in turns, so that both meet the same machine
        keep_best(now_fig, scan_once(this_side, piece));
        keep_best(ref_fig, scan_once(ref_side, piece));
    }
    if (!now_fig.answered) return die("the child gave no scores for the piece (" + this_side.program.string() + ")");
    if (!ref_fig.answered) return die("the reference child gave no scores for the piece (" + ref_side.program.string() + ")");
    // The reference model runs in the bench's own child: beside --child PROGRAM, --reference-child
    // puts the program's start-up on both sides.
    const std::string ref_name = reference_child.empty() ? "the reference model " + fs::path(reference).filename().string() +
                                                               " (" + self.filename().string() + ")"
                                                         : "the reference program " + fs::path(reference_child).filename().string();
    std::printf("scan of a 300 s piece on core %d, best of %d: this build (%s) %.2f s CPU, %.2f s wall; %s %.2f s CPU, "
                "%.2f s wall; ratio %.2f (goal: at most 0.55)\n",
                core, runs, this_side.program.filename().c_str(), now_fig.cpu, now_fig.wall, ref_name.c_str(), ref_fig.cpu,
                ref_fig.wall, now_fig.cpu / ref_fig.cpu);

    // ---- 2. where the time goes, on the same core ----
    double start_now = 1e9, start_ref = 1e9, decode = 1e9, opus = 1e9;
    for (int i = 0; i < runs; ++i) {
        start_now = std::min(start_now, startup_cpu(this_side));
        start_ref = std::min(start_ref, startup_cpu(ref_side));
        const double d0 = thread_cpu_seconds();
        auto decoded = capture::decode_piece(piece);
        decode = std::min(decode, thread_cpu_seconds() - d0);
        if (!decoded) return die("cannot decode the piece: " + decoded.error());
        opus = std::min(opus, opus_only_cpu(piece));
    }
    engine::use_one_thread();
    auto decoded = capture::decode_piece(piece);
    if (!decoded) return die("cannot decode the piece: " + decoded.error());
    const auto embedded = capture::embedded_speech_model();
    const WindowSplit now_split = window_split(embedded, *decoded, runs);
    if (!now_split.ok) return die("this build's model did not run in the bench");
    // The parts are measured one by one, each on its own, so that none holds another: what the child
    // spends beside them (its exit, the line it prints, the scratch folder) is the rest.
    const double parts = start_now + decode + now_split.load + now_split.windows;
    std::printf("where this build's scan goes (%.2f s CPU in the child), in parts measured apart: child start-up %.2f s (%.0f %%), "
                "reading and decoding %.2f s (%.0f %%; libopus's own decoding %.2f s of it), model load %.2f s (%.0f %%), the "
                "windows %.2f s (%.0f %%: oneDNN's steps %.0f %% of them, the engine's own %.0f %%), the rest %.2f s (%.0f %%: "
                "the child's whole less these parts)\n",
                now_fig.cpu, start_now, share(start_now, now_fig.cpu), decode, share(decode, now_fig.cpu), opus, now_split.load,
                share(now_split.load, now_fig.cpu), now_split.windows, share(now_split.windows, now_fig.cpu),
                100.0 * now_split.onednn_share, 100.0 * (1.0 - now_split.onednn_share), now_fig.cpu - parts,
                share(now_fig.cpu - parts, now_fig.cpu));
    std::printf("the windows' split comes from a run that times every step; its clock readings cost %.2f s more, counted in "
                "no part\n",
                now_split.timing);
    if (!reference_bytes.empty()) {
        const WindowSplit ref_split = window_split(reference_bytes, *decoded, runs);
        if (!ref_split.ok) return die("the reference model did not run in the bench");
        std::printf("the reference model: load %.2f s, the windows %.2f s (oneDNN's steps %.0f %%, the engine's own %.0f %%); "
                    "reference child start-up %.2f s\n",
                    ref_split.load, ref_split.windows, 100.0 * ref_split.onednn_share, 100.0 * (1.0 - ref_split.onednn_share),
                    start_ref);
    }
    pin_to(cores);

    // ---- 3. the scan as background work beside busy loops ----
    if (loops > 0) {
        const BusyLoops busy(loops);
        if (!busy.counters || static_cast<int>(busy.pids.size()) != loops) return die("cannot start the busy loops");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them spread over the cores
        const std::vector<std::string> scan_args = {this_side.program.string(), std::string(capture::kScanSwitch), piece.string()};
        // Short turns without and with the scan, taken in pairs so that the rest of the machine weighs
        // on both alike; the median of the pairs' ratios, so that a burst of other work in one turn
        // does not decide the figure.
        double scan_cpu = 0, unused = 0;
        std::vector<double> ratios;
        for (int t = 0; t < turns; ++t) {
            const double without = loops_rate(busy, window, nullptr, unused);
            const double with = loops_rate(busy, window, &scan_args, scan_cpu);
            ratios.push_back(with / without);
        }
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                                : 0.5 * (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]);
        const double with_seconds = static_cast<double>(turns) * window;
        std::printf("beside %d busy loops of another session on the same %zu cores: the loops lost %.1f %% of their work while "
                    "the scan ran (goal: at most 5 %%; median of %d turns of %d s each way); the scan had %.2f s CPU in %.0f s "
                    "(%.1f %% of the cores)\n",
                    loops, cores.size(), 100.0 * (1.0 - median), turns, window, scan_cpu, with_seconds,
                    100.0 * scan_cpu / (with_seconds * static_cast<double>(cores.size())));
    }
    if (scan_only) return 0;

    // ---- 4. the benchmark model, ours and ONNX Runtime, each on one thread ----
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
