// The dictation stream task against the local speech-to-text peer (tools/stt_peer/stt_peer.py, first
// engine, answering the finalize request at once), p50/p95/max over the runs:
//   - release -> "dictate-final": from the finish message on the speech feed to the event leaving the
//     engine (the stream, its journal line written and the event, as the program runs them; the line is
//     flushed after the event), minus the peer's
//     own answer time (its log: finalize frame read -> answer written): the time the program adds,
//     printed beside its goals (p95 at most 10 ms, max at most 50 ms);
//   - release -> the task's end (the socket's closing handshake, which comes after the event);
//   - the journal line of the final text (the append with its fsync), timed on its own;
//   - ticket -> first audio frame at the peer, and the drain of a 30 s backlog (300 frames of 100 ms
//     queued before the ticket): first to last backlog frame at the peer.
// The same exchange is then done by a python-websockets client (bench/dictation/stream_reference.py)
// against the same peer in the same run; its lines show what the peer and the loopback cost alone.
// While the runs go, a writer of the bench's own loads the journal's file system: it writes 1 MiB
// blocks to a file beside the journal and flushes each (fsync), in a loop, for at most the runs'
// time plus a minute, as fast as the disk takes them (`--load 0` turns it off; `--dir` puts the journal
// on another file system).
// Instants on both sides are the system's monotonic clock.
// Usage: bench_dictation_stream [runs] [--dir FOLDER] [--load 0|1]
#include <fcntl.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "dictation/engine/journal.hpp"
#include "dictation/engine/stream.hpp"

extern char** environ;

namespace {

using namespace mivo;
using namespace mivo::dictation;
namespace fs = std::filesystem;

constexpr int kBacklog = 300;
constexpr int kWaitMs = 300;  // between the ticket and the release: the backlog has reached the peer

std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class BenchHost final : public DictationHost {
public:
    explicit BenchHost(fs::path data) : data_(std::move(data)) {}
    void emit(std::string_view event, std::string payload) override {
        if (event == "dictate-final") {
            final_at.store(mono_ns());
            final_text = std::move(payload);
        }
    }
    Result<fs::path> data_folder() override { return data_; }
    bool capture_active() override { return false; }
    void play_cue(Cue) override {}
    Clock& clock() override { return system_clock(); }
    std::shared_ptr<audio::Backend> sound() override { return audio::no_backend(); }
    std::string trigger_key_name(std::uint64_t code) override { return std::to_string(code); }

    std::atomic<std::int64_t> final_at{0};
    std::string final_text;

private:
    fs::path data_;
};

pid_t spawn(std::vector<std::string> args, const fs::path& out = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Stats {
    double p50 = 0, p95 = 0, max = 0;
};
Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
    return {at(0.50), at(0.95), v.back()};
}
void print(const char* what, const std::vector<double>& ms) {
    auto s = stats(ms);
    std::printf("%-46s p50 %8.3f ms   p95 %8.3f ms   max %8.3f ms   (%zu runs)\n", what, s.p50, s.p95, s.max, ms.size());
}
// The figures beside their goals, with the verdict.
void print_goal(const char* what, const std::vector<double>& ms, double p95_goal, double max_goal) {
    auto s = stats(ms);
    const bool met = !ms.empty() && s.p95 <= p95_goal && s.max <= max_goal;
    std::printf("%-46s p95 %8.3f ms (goal <= %.0f)   max %8.3f ms (goal <= %.0f)   %s\n", what, s.p95, p95_goal, s.max,
                max_goal, met ? "met" : "NOT met");
}

// What the peer logged of one connection, as monotonic instants.
struct PeerConn {
    std::int64_t first_audio = 0, last_backlog = 0, finalize_read = 0, answer_sent = 0;
};
std::map<int, PeerConn> read_peer_log(const fs::path& log) {
    std::map<int, PeerConn> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("conn")) continue;
        auto& c = out[j["conn"].get<int>()];
        const std::int64_t t = j.value("mono_ns", std::int64_t{0});
        if (j.contains("binary")) {
            if (j["binary"].get<int>() == 0) continue;  // the second engine's empty frames never come here
            if (!c.first_audio) c.first_audio = t;
            if (j.value("frame", 0) == kBacklog + 1) c.last_backlog = t;  // frame 1 is the configuration
        } else if (j.contains("text") && j["text"].get<std::string>().find("finalize") != std::string::npos) {
            c.finalize_read = t;
        } else if (j.contains("sent") && !c.answer_sent) {
            c.answer_sent = t;
        }
    }
    return out;
}

double ms(std::int64_t ns) { return double(ns) / 1e6; }

// Writes and flushes 1 MiB blocks to `file` in a loop until stopped or `limit` has passed; the file
// is cut back every 64 MiB so that the load never fills the disk. Counts the flushes.
class DiskLoad {
public:
    DiskLoad(fs::path file, std::chrono::seconds limit) : file_(std::move(file)) {
        thread_ = std::thread([this, limit] { run(limit); });
    }
    ~DiskLoad() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        fs::remove(file_, ec);
    }
    long flushes() const { return flushes_.load(); }
    double flush_ms_max() const { return double(flush_ns_max_.load()) / 1e6; }

private:
    void run(std::chrono::seconds limit) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string block(1 << 20, 'x');
        const auto end = std::chrono::steady_clock::now() + limit;
        off_t written = 0;
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
            written += off_t(block.size());
            const auto t0 = mono_ns();
            if (::fsync(fd) != 0) break;
            const auto took = mono_ns() - t0;
            if (took > flush_ns_max_.load()) flush_ns_max_.store(took);
            flushes_.fetch_add(1);
            if (written >= (off_t(64) << 20)) {
                if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) break;
                written = 0;
            }
        }
        ::close(fd);
    }
    fs::path file_;
    std::atomic<bool> stop_{false};
    std::atomic<long> flushes_{0};
    std::atomic<std::int64_t> flush_ns_max_{0};
    std::thread thread_;
};

std::string file_system_of(const fs::path& p) {
    struct statfs st {};
    if (::statfs(p.c_str(), &st) != 0) return "unknown";
    switch (st.f_type) {
        case 0x01021994: return "tmpfs (no disk: the load means little here)";
        case 0xEF53: return "ext2/3/4";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "type 0x%lx", static_cast<unsigned long>(st.f_type));
            return buf;
        }
    }
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200;
    int load = 1;
    std::string base = fs::temp_directory_path().string();
    bench::BenchArgs("bench_dictation_stream [runs 10..5000] [--dir FOLDER] [--load 0|1]")
        .positional("runs", runs, 10, 5000)
        .option("--dir", base)
        .option("--load", load, 0, 1)
        .parse_or_exit(argc, argv);

    const fs::path dir = fs::path(base) / ("mivo-bench-stream-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = dir / "script.json", log = dir / "peer.jsonl", port_file = dir / "port";
    std::ofstream(script) << R"({"on_finish":[{"tokens":[{"text":"hello world","is_final":true,"language":"en"},)"
                             R"({"text":"<fin>","is_final":true}]}]})";
    const std::string tools = MIVO_SOURCE_DIR;
    pid_t peer = spawn({"/usr/bin/python3", tools + "/tools/stt_peer/stt_peer.py", "--engine", "soniox", "--script",
                        script.string(), "--log", log.string(), "--port-file", port_file.string()});
    int port = 0;
    for (int i = 0; i < 1000 && peer > 0 && !port; ++i) {
        std::ifstream in(port_file);
        if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port) {
        std::fprintf(stderr, "the local peer did not start (python3 with websockets is needed)\n");
        return 1;
    }

    BenchHost host(dir / "data");
    // The stream as the program runs it, noting when it hands over its outcome.
    std::atomic<std::int64_t> outcome_at{0};
    auto dictate = std::make_shared<Dictate>(host, [&outcome_at](Dictate& d, StreamJob& job) {
        auto outcome = run_stream_session(d, job);
        outcome_at.store(mono_ns());
        return outcome;
    });
    const std::vector<std::uint8_t> chunk(3200, 0x11);
    fs::create_directories(dir / "data");
    const std::string load_before = load_average();
    std::optional<DiskLoad> disk;
    if (load) disk.emplace(dir / "data" / "disk-load.bin", std::chrono::seconds(runs + 60));
    std::vector<std::int64_t> ticket_at(runs), release_at(runs), final_at(runs), task_end(runs), stream_end(runs);
    std::vector<double> journal_ms;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        auto [tx, rx] = make_channel<FeedMessage>();
        for (int k = 0; k < kBacklog; ++k) tx.send(FeedMessage::chunk(chunk));
        records::Ticket ticket;
        ticket.engine = "soniox";
        ticket.key.value = "bench-key";
        ticket.url = "ws://127.0.0.1:" + std::to_string(port) + "/stream";
        StreamJob job{std::uint64_t(i + 1), std::move(ticket), "en", system_clock().awake(), std::move(rx)};
        std::thread releaser([&, tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
            release_at[i] = mono_ns();
            tx.send(FeedMessage::finish(false, 1'700'000'000'000, system_clock().awake()));
        });
        host.final_at.store(0);
        host.final_text.clear();
        ticket_at[i] = mono_ns();
        dictate->run_stream_task(job);
        task_end[i] = mono_ns();
        final_at[i] = host.final_at.load();
        stream_end[i] = outcome_at.load();
        releaser.join();
        if (!final_at[i] || host.final_text.find(R"("text":"hello world")") == std::string::npos) {
            ++failed;
            continue;
        }
        // The journal line that closing the dictation writes before "dictate-final", on its own.
        records::HeardRecord heard{"18bcfe56800-e" + std::to_string(i), "2023-11-14T22:13:20.000Z", "hello world", "en"};
        const auto j0 = mono_ns();
        if (!append_dictation_record_heard(dir / "data", heard)) ++failed;
        journal_ms.push_back(ms(mono_ns() - j0));
    }

    const long load_flushes = disk ? disk->flushes() : 0;
    const double load_flush_max = disk ? disk->flush_ms_max() : 0;
    if (disk) disk->stop();
    const std::string load_after = load_average();

    // The reference client, against the same peer (its connections come after ours).
    const fs::path ref_out = dir / "reference.jsonl";
    pid_t ref = spawn({"/usr/bin/python3", tools + "/bench/dictation/stream_reference.py", std::to_string(port),
                       std::to_string(runs), std::to_string(kBacklog), std::to_string(kWaitMs)},
                      ref_out);
    int status = 0;
    if (ref > 0) ::waitpid(ref, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peer's last log lines
    ::kill(peer, SIGTERM);
    ::waitpid(peer, &status, 0);

    auto conns = read_peer_log(log);
    std::vector<double> rel_final, rel_stream, stream_final, rel_end, peer_answer, first_frame, drain;
    for (int i = 0; i < runs; ++i) {
        const auto& c = conns[i];
        if (!final_at[i] || !c.answer_sent || !c.finalize_read || !c.first_audio || !c.last_backlog) continue;
        const std::int64_t answer = c.answer_sent - c.finalize_read;
        peer_answer.push_back(ms(answer));
        rel_final.push_back(ms(final_at[i] - release_at[i] - answer));
        rel_stream.push_back(ms(stream_end[i] - release_at[i] - answer));
        stream_final.push_back(ms(final_at[i] - stream_end[i]));
        rel_end.push_back(ms(task_end[i] - release_at[i] - answer));
        first_frame.push_back(ms(c.first_audio - ticket_at[i]));
        drain.push_back(ms(c.last_backlog - c.first_audio));
    }
    std::vector<double> ref_rel_final, ref_first_frame, ref_drain;
    {
        std::ifstream in(ref_out);
        std::string line;
        for (int i = runs; std::getline(in, line); ++i) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            const auto& c = conns[i];
            if (!j.is_object() || !c.answer_sent || !c.first_audio || !c.last_backlog) continue;
            const std::int64_t answer = c.answer_sent - c.finalize_read;
            ref_rel_final.push_back(ms(j["final"].get<std::int64_t>() - j["release"].get<std::int64_t>() - answer));
            ref_first_frame.push_back(ms(c.first_audio - j["ticket"].get<std::int64_t>()));
            ref_drain.push_back(ms(c.last_backlog - c.first_audio));
        }
    }

    std::printf("runs: %d, backlog %d frames of 100 ms, release %d ms after the ticket, failed runs: %d\n", runs, kBacklog,
                kWaitMs, failed);
    std::printf("journal on %s (%s); machine load (1/5/15 min) %s before, %s after\n", dir.c_str(),
                file_system_of(dir / "data").c_str(), load_before.c_str(), load_after.c_str());
    if (load)
        std::printf("disk load beside the journal: %ld flushes of 1 MiB during our runs, slowest flush %.1f ms\n",
                    load_flushes, load_flush_max);
    else
        std::printf("disk load: off\n");
    print("ours: release -> dictate-final (peer's answer out)", rel_final);
    print("  of which release -> stream's outcome", rel_stream);
    print("  of which outcome -> event (line written)", stream_final);
    print("ours: release -> task end, socket closed", rel_end);
    print("ours: journal line of the final (fsync)", journal_ms);
    print("ours: ticket -> first audio frame at peer", first_frame);
    print("ours: 30 s backlog drain at peer", drain);
    print("peer: finalize read -> answer written", peer_answer);
    print("python-websockets: release -> final", ref_rel_final);
    print("python-websockets: connect -> first frame", ref_first_frame);
    print("python-websockets: 30 s backlog drain", ref_drain);
    print_goal(load ? "ours: added time, release -> dictate-final, disk busy" : "ours: added time, release -> dictate-final",
               rel_final, 10.0, 50.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failed ? 1 : 0;
}
