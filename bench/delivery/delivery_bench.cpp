// The history at 50 000 dictations (or --dictations N), against one journal in one run, with the
// four figures beside their goals:
//   - the listing after one more dictation was appended (warm: the kept index goes on): <= 50 ms;
//   - the listing from a journal read afresh (cold: the index is built again): <= 500 ms;
//   - the resident growth while the answer is made and handed to the page's bridge: at most twice
//     the answer's size, and given back once the answer is gone;
//   - a delivery into a password field: within twice a delivery into an ordinary field;
//   - the newest hundred, which the page asks for first: <= 50 ms;
//   - forgetting one dictation (the journal rewritten whole, the lock held meanwhile): <= 300 ms.
// The reference beside them is reading the same journal whole (the least any reading of all of it
// costs). Then the unsent answer after an append, and learning at its worst case (Google Benchmark).
// Beside each time: this thread's processor time and the page faults it took (a fault costs little
// on a quiet machine and a great deal in a virtual machine whose host is short of memory).
//
// Each figure is taken in a function of its own (cold_listing, warm_listing, deliver_once), so that
// `valgrind --tool=callgrind` with --rounds 1 gives each one's instruction count.
//
// The journal is as a daily user's after a year or two: four lines per dictation (heard, kept,
// said, outcome), about 620 bytes a dictation, 31 MB in all.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/support/bench_args.hpp"
#include "core/runtime/time_format.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/learning.hpp"
#include "dictation/engine/journal.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/shell/bridge/bridge_message.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo;
using Clock = std::chrono::steady_clock;

int g_dictations = 50'000;
int g_rounds = 3;
constexpr std::uint64_t kT0 = 1'741'338'303'042;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// This thread's processor time in ms: on a shared machine the wall time also counts the waits for
// a processor and for the disk.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Page faults this thread took so far.
long faults_so_far() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Resident set and its peak since the last reset, in bytes (Linux).
std::size_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size())) * 1024;
    return 0;
}
std::size_t rss() { return status_kb("VmRSS:"); }
std::size_t peak() { return status_kb("VmHWM:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Journal {
    fs::path data;
    std::uint64_t next = 0;
    Journal() {
        data = fs::temp_directory_path() / ("mivo-bench-" + std::to_string(::getpid()));
        fs::remove_all(data);
        fs::create_directories(data / "dictations");
        std::ofstream out(data / "dictations.jsonl", std::ios::binary);
        for (int i = 0; i < g_dictations; ++i) out << lines(next++);
    }
    ~Journal() { fs::remove_all(data); }
    static std::string id(std::uint64_t n) { return "19570" + std::to_string(1000000 + n) + "-d" + std::to_string(n); }
    static std::string lines(std::uint64_t n) {
        const std::string i = id(n);
        const std::string at = format_utc_ms(kT0 + n * 60'000);
        const std::string said = "we met in paris to talk about the plan for the spring and the numbers of the quarter";
        const std::string text = "We met in Paris to talk about the plan for the spring and the numbers of the quarter.";
        return R"({"id":")" + i + R"(","at":")" + at + R"(","heard":")" + said + R"(","language":"en"})" "\n"
               R"({"id":")" + i + R"(","at":")" + at + R"(","audio":"dictations/)" + i + R"(.ogg","ms":4200,"user":"ann"})" "\n"
               R"({"id":")" + i + R"(","at":")" + at + R"(","said":")" + said + R"(","text":")" + text +
               R"(","language":"en","app":"notes","bundle":"notes.exe"})" "\n"
               R"({"id":")" + i + R"(","at":")" + at + R"(","outcome":"pasted"})" "\n";
    }
    void append_one() {
        const std::uint64_t n = next++;
        const std::string at = format_utc_ms(kT0 + n * 60'000);
        (void)dictation::append_dictation_record_heard(data, {id(n), at, "one more", "en"});
        (void)dictation::append_dictation_record_said(data, {id(n), at, "one more", "One more.", "en", std::string("notes"),
                                                            std::string("notes.exe")});
    }
};

// The command's answer as the page's bridge sends it: the listing, then the bridge's message.
std::size_t list_and_send(const fs::path& data) {
    auto listing = dictation::dictation_history_json(data).value();
    const std::size_t size = listing.size();
    std::string message = shell::bridge::encode_answer(1, shell::Answer::ok_text(std::move(listing)));
    benchmark::DoNotOptimize(message.data());
    return size;
}

// The first listing after the start: nothing of the journal folded yet.
[[gnu::noinline]] std::size_t cold_listing(const fs::path& data) {
    dictation::journal_replaced();
    return list_and_send(data);
}

// A listing after the last one and one more dictation.
[[gnu::noinline]] std::size_t warm_listing(const fs::path& data) { return list_and_send(data); }

// One timed run: wall and processor time in ms, and page faults.
struct Timed {
    std::vector<double> wall, cpu;
    std::vector<long> faults;
    template <class F>
    auto operator()(F&& f) {
        const auto t0 = Clock::now();
        const double c0 = cpu_ms();
        const long f0 = faults_so_far();
        auto r = f();
        wall.push_back(ms_since(t0));
        cpu.push_back(cpu_ms() - c0);
        faults.push_back(faults_so_far() - f0);
        return r;
    }
    long median_faults() const {
        std::vector<long> v = faults;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

struct Desk {
    dictation::DeliveryHost host;
    std::shared_ptr<desktop::SimDesktop> desk = std::make_shared<desktop::SimDesktop>();
    std::vector<std::function<void()>> restores;
    Desk() {
        desk->add_process(42, {std::string("/usr/bin/notes.exe"), false});
        desk->add_window(7, {42, desktop::ThreadFocus{8, false}, true});
        desk->set_foreground(7);
        host.desktop = desk;
        host.clipboard = std::make_shared<desktop::SimClipboard>();
        host.keys = std::make_shared<desktop::SimKeys>();
        host.start_restore = [this](std::function<void()> fn) { restores.push_back(std::move(fn)); };
    }
    void field(bool password) {
        desk->set_focused_element(desktop::FocusedElement{1, "edit", true, false, false, std::optional<bool>(password)});
    }
};

// The newest hundred, as the page asks for them first (warm index).
[[gnu::noinline]] std::size_t newest_window(const fs::path& data) {
    return dictation::dictation_history_json(data, 100).value().size();
}

// Forgetting one dictation: the journal read whole, the lines that name it taken out, the rest
// written beside it, flushed and renamed over it (the journal lock held all the while).
[[gnu::noinline]] int forget_once(const fs::path& data, std::uint64_t n) {
    auto done = dictation::forget_dictation(data, Journal::id(n), format_utc_ms(kT0 + 99'000'000'000));
    if (!done || done->lines != 4) std::fprintf(stderr, "forgetting %s: %s\n", Journal::id(n).c_str(), done ? "not all lines" : done.error().c_str());
    return 0;
}

// A delivery of a dictation whose heard line was just written, into an ordinary or a password field.
[[gnu::noinline]] int deliver_once(Journal& j, Desk& d, bool hidden) {
    const std::uint64_t n = j.next++;
    const std::string id = Journal::id(n);
    (void)dictation::append_dictation_record_heard(j.data, {id, format_utc_ms(kT0 + n * 60'000), "secret words", "en"});
    d.field(hidden);
    auto delivered = dictation::deliver_dictation(d.host, {}, {id, "Secret words.", "secret words", "en", kT0 + n * 60'000}, j.data);
    if (delivered.target) dictation::release_target(*d.desk, *delivered.target);
    return 0;
}

void figures() {
    Journal j;
    std::printf("journal: %d dictations, %.1f MB\n", g_dictations,
                static_cast<double>(fs::file_size(j.data / "dictations.jsonl")) / 1e6);

    // Reference: the journal read whole.
    Timed whole;
    for (int i = 0; i < g_rounds; ++i) {
        whole([&] {
            std::ifstream in(j.data / "dictations.jsonl", std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            benchmark::DoNotOptimize(ss.str().size());
            return 0;
        });
    }

    // Cold: the index built from the file, the answer made and sent.
    Timed cold;
    std::size_t answer = 0;
    const std::size_t before_cold = rss();
    reset_peak();
    for (int i = 0; i < g_rounds; ++i) answer = cold([&] { return cold_listing(j.data); });
    const std::size_t cold_peak = peak() - before_cold;
    const std::size_t index_kept = rss() - before_cold;

    // Warm: one more dictation, then the listing.
    Timed warm;
    std::size_t warm_growth = 0, warm_after = 0;
    for (int i = 0; i < 3 * g_rounds; ++i) {
        j.append_one();
        const std::size_t before = rss();
        reset_peak();
        answer = warm([&] { return warm_listing(j.data); });
        warm_growth = std::max(warm_growth, peak() - before);
        warm_after = std::max<std::size_t>(warm_after, rss() > before ? rss() - before : 0);
    }

    // Deliveries into an ordinary and a password field, alternately, each after its heard line.
    Desk d;
    Timed normal, password;
    for (int i = 0; i < 5 * g_rounds; ++i)
        for (bool hidden : {false, true}) (hidden ? password : normal)([&] { return deliver_once(j, d, hidden); });

    Timed window;
    std::size_t window_bytes = 0;
    for (int i = 0; i < 3 * g_rounds; ++i) window_bytes = window([&] { return newest_window(j.data); });

    // Last, as each one replaces the journal: the oldest dictations, one after another.
    Timed forget;
    for (int i = 0; i < g_rounds; ++i) forget([&] { return forget_once(j.data, static_cast<std::uint64_t>(i)); });

    const double warm_ms = median(warm.wall), cold_ms = median(cold.wall), normal_ms = median(normal.wall),
                 password_ms = median(password.wall), window_ms = median(window.wall), forget_ms = median(forget.wall);
    const double mb = 1e6;
    std::printf("                                            wall (median)   processor   faults   goal\n");
    std::printf("reference: the journal read whole          %8.1f ms   %8.1f ms %8ld\n", median(whole.wall),
                median(whole.cpu), whole.median_faults());
    std::printf("warm listing after an append               %8.1f ms   %8.1f ms %8ld   <= 50 ms     %s\n", warm_ms,
                median(warm.cpu), warm.median_faults(), warm_ms <= 50 ? "met" : "MISSED");
    std::printf("cold listing                               %8.1f ms   %8.1f ms %8ld   <= 500 ms    %s\n", cold_ms,
                median(cold.cpu), cold.median_faults(), cold_ms <= 500 ? "met" : "MISSED");
    std::printf("answer                                     %8.1f MB\n", answer / mb);
    std::printf("the newest 100 (warm)                      %8.1f ms   %8.1f ms %8ld   <= 50 ms     %s  (%.0f kB)\n", window_ms,
                median(window.cpu), window.median_faults(), window_ms <= 50 ? "met" : "MISSED", window_bytes / 1e3);
    std::printf("forgetting one dictation                   %8.1f ms   %8.1f ms %8ld   <= 300 ms    %s\n", forget_ms,
                median(forget.cpu), forget.median_faults(), forget_ms <= 300 ? "met" : "MISSED");
    std::printf("resident growth while answering (warm)     %8.1f MB                         <= %.1f MB  %s\n",
                warm_growth / mb, 2.0 * answer / mb, warm_growth <= 2 * answer ? "met" : "MISSED");
    std::printf("resident growth while answering (cold)     %8.1f MB                         <= %.1f MB  %s\n",
                cold_peak / mb, 2.0 * answer / mb, cold_peak <= 2 * answer ? "met" : "MISSED");
    std::printf("resident growth kept after the answer      %8.1f MB                         given back   %s\n",
                warm_after / mb, warm_after <= answer / 10 ? "met" : "MISSED");
    std::printf("the index, kept between calls              %8.1f MB\n", index_kept / mb);
    std::printf("delivery into an ordinary field            %8.2f ms   %8.2f ms %8ld\n", normal_ms, median(normal.cpu),
                normal.median_faults());
    std::printf("delivery into a password field             %8.2f ms   %8.2f ms %8ld   <= %.2f ms  %s\n", password_ms,
                median(password.cpu), password.median_faults(), 2 * normal_ms, password_ms <= 2 * normal_ms ? "met" : "MISSED");
    std::fflush(stdout);
}

void BM_UnsentAfterAppend(benchmark::State& state) {
    Journal j;
    (void)dictation::unsent_dictations_json(j.data, kT0 + 600'000);
    for (auto _ : state) {
        state.PauseTiming();
        j.append_one();
        state.ResumeTiming();
        auto answer = dictation::unsent_dictations_json(j.data, kT0 + 600'000);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_UnsentAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LearnWorstCase(benchmark::State& state) {
    // 20 000 characters: the dictation holds 400 words, the user rewrote each of them.
    std::string pasted, rewritten;
    for (int i = 0; i < 400; ++i) {
        pasted += (i ? " " : "") + std::string("wordy") + std::to_string(i % 10) + "ab";
        rewritten += (i ? " " : "") + std::string("Wordy") + std::to_string(i % 10) + "AB";
    }
    std::string prefix(20'000 - pasted.size() - 1, 'x');
    const std::string before = prefix + " " + pasted;
    const std::string after = prefix + " " + rewritten;
    const std::size_t start = prefix.size() + 1;
    const std::size_t end = before.size();
    for (auto _ : state) {
        auto out = dictation::learn_from_correction(before, start, end, after);
        benchmark::DoNotOptimize(out);
    }
    state.counters["chars"] = static_cast<double>(before.size());
}
BENCHMARK(BM_LearnWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

// Our own options, then Google Benchmark's (--benchmark_filter=... and the rest) for the benchmarks
// that follow the figures; anything else is refused with the usage line, as in the other benches.
int main(int argc, char** argv) {
    const char* usage =
        "bench_dictation_delivery [--dictations 100..1000000] [--rounds 1..100] [--benchmark_...=VALUE "
        "(Google Benchmark's flags, e.g. --benchmark_filter=Unsent)]";
    std::vector<char*> google{argv[0]};
    std::vector<char*> ours{argv[0]};
    for (int i = 1; i < argc; ++i) (std::string_view(argv[i]).starts_with("--benchmark_") ? google : ours).push_back(argv[i]);
    mivo::bench::BenchArgs(usage)
        .option("--dictations", g_dictations, 100, 1'000'000)
        .option("--rounds", g_rounds, 1, 100)
        .parse_or_exit(static_cast<int>(ours.size()), ours.data());
    int google_argc = static_cast<int>(google.size());
    benchmark::Initialize(&google_argc, google.data());
    if (benchmark::ReportUnrecognizedArguments(google_argc, google.data())) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    // As the program sets it at its start (app_main).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    figures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
