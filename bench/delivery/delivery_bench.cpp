// The history at 10 000 and 50 000 dictations (four journal lines each): listing and the unsent
// answer after one more line was appended (the usual case: the page asks again after a dictation),
// and the same from a journal read afresh; and learning at its worst case (20 000 characters of
// field, 400 words in place of the dictation).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/runtime/time_format.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/learning.hpp"
#include "dictation/engine/journal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo;

struct Journal {
    fs::path data;
    std::uint64_t next = 0;
    explicit Journal(int dictations) {
        data = fs::temp_directory_path() / ("mivo-bench-" + std::to_string(::getpid()) + "-" + std::to_string(dictations));
        fs::remove_all(data);
        fs::create_directories(data / "dictations");
        std::ofstream out(data / "dictations.jsonl", std::ios::binary);
        for (int i = 0; i < dictations; ++i) out << lines(next++);
    }
    ~Journal() { fs::remove_all(data); }
    static std::string lines(std::uint64_t n) {
        const std::string id = "19570" + std::to_string(1000000 + n) + "-d" + std::to_string(n);
        const std::string at = format_utc_ms(std::uint64_t{1'741'338'303'042} + n * 60'000);
        return R"({"id":")" + id + R"(","at":")" + at + R"(","heard":"we met in paris to talk about the plan","language":"en"})" "\n"
               R"({"id":")" + id + R"(","at":")" + at + R"(","audio":"dictations/)" + id + R"(.ogg","ms":4200,"user":"ann"})" "\n"
               R"({"id":")" + id + R"(","at":")" + at + R"(","said":"we met in paris to talk about the plan","text":"We met in Paris to talk about the plan.","language":"en","app":"notes","bundle":"notes.exe"})" "\n"
               R"({"id":")" + id + R"(","at":")" + at + R"(","outcome":"pasted"})" "\n";
    }
    void append_one() {
        std::ofstream out(data / "dictations.jsonl", std::ios::binary | std::ios::app);
        out << lines(next++);
    }
};

void BM_ListAfterAppend(benchmark::State& state) {
    Journal j(static_cast<int>(state.range(0)));
    (void)dictation::read_dictations(j.data);
    for (auto _ : state) {
        state.PauseTiming();
        j.append_one();
        state.ResumeTiming();
        auto entries = dictation::read_dictations(j.data);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListAfterAppend)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ListFresh(benchmark::State& state) {
    Journal j(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dictation::journal_replaced();
        auto entries = dictation::read_dictations(j.data);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListFresh)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_UnsentAfterAppend(benchmark::State& state) {
    Journal j(static_cast<int>(state.range(0)));
    (void)dictation::unsent_dictations(j.data, 1'741'338'303'042 + 600'000);
    for (auto _ : state) {
        state.PauseTiming();
        j.append_one();
        state.ResumeTiming();
        auto answer = dictation::unsent_dictations(j.data, 1'741'338'303'042 + 600'000);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_UnsentAfterAppend)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The whole-text fold that every call would do without the kept folds: the reference.
void BM_UnsentWholeText(benchmark::State& state) {
    Journal j(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = dictation::load_dictation_journal(j.data);
        auto answer = dictation::fold_unsent_dictations(*text, 1'741'338'303'042 + 600'000);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_UnsentWholeText)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
