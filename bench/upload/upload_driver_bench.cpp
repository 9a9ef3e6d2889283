// Uploads one recording (200 MB unless told otherwise) to the local service stand-in in
// alternating rounds: through run_upload, which sends a file above 48 MiB as a multipart upload
// with parts streamed from the file and progress events, and with `curl -T` of the same file in
// one request. Reports throughputs, their ratio, the part count and this program's peak memory.
// Fails (exit 1) only when the bytes arrive wrong, progress misbehaves, or peak memory grows
// beyond a few part sizes.
//
//   bench_upload_driver [size-in-MB] [rounds] [part-size-in-MiB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "service/client/upload_driver.hpp"
#include "tests/service/standin_harness.hpp"

#include "bench/support/file_bench_support.hpp"

namespace {

using mivo::bench::make_file;
using mivo::bench::median;
using mivo::bench::peak_rss_kib;
using mivo::bench::same_file;

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double run_curl(const fs::path& file, const std::string& url) {
    std::vector<std::string> args = {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "authorization: Bearer bench",
                                     "-H", "Expect:", "-T", file.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Steady::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double secs = std::chrono::duration<double>(Steady::now() - start).count();
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? secs : -1;
}

// Checks every progress event: "sent" never above "total", never going back, and the last one
// reaching the total.
class ProgressCheck final : public mivo::service::EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lk(lock_);
        const auto p = nlohmann::json::parse(payload);
        const std::uint64_t sent = p["sent"], total = p["total"];
        if (event != "mivo://upload-reach" || sent > total || sent < last_) ok_ = false;
        last_ = sent;
        total_ = total;
        ++events_;
        if (sent == total) last_part_at_ = Steady::now();
    }
    Steady::time_point last_part_at() const { return last_part_at_; }
    bool finished_ok() const { return ok_ && events_ > 0 && last_ == total_; }
    void reset() { ok_ = true, last_ = 0, total_ = 0, events_ = 0; }
    int events() const { return events_; }

private:
    std::mutex lock_;
    bool ok_ = true;
    std::uint64_t last_ = 0, total_ = 0;
    int events_ = 0;
    Steady::time_point last_part_at_{};
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 200;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::uint64_t part_mib = argc > 3 ? std::stoull(argv[3]) : 8;
    const std::uint64_t size = mb * 1'000'000;
    const std::uint64_t part = part_mib << 20;

    // The stand-in stores what it receives (and joins the parts into one more copy); in memory,
    // the machine's disk write-back does not decide the figures. TMPDIR set by the caller wins.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    mivo::test_support::Standin standin({"--idle-exit", "600"});
    standin.set_config({{"partSize", part}});
    const fs::path data = standin.temp() / "data";
    const fs::path file = data / "recordings" / "bench.ogg";
    if (!make_file(file, size)) {
        std::fprintf(stderr, "cannot write the %llu-byte test file\n", static_cast<unsigned long long>(size));
        return 2;
    }
    ProgressCheck progress;
    mivo::service::ServiceEnv env;
    env.data = data;
    env.events = &progress;
    env.client.total_timeout = std::chrono::minutes(10);
    const long rss_before = peak_rss_kib();

    std::vector<double> ours, theirs, parts_phase;
    bool progress_ok = true;
    bool bytes_ok = true;
    for (int i = 0; i < rounds; ++i) {
        mivo::records::UploadRequest req;
        req.api_base = standin.base();
        req.token.value = "bench";
        req.recording_id = "bench-driver-" + std::to_string(i);
        req.path = file.string();
        req.mime = "audio/ogg";
        req.client = "bench";
        progress.reset();
        const auto start = Steady::now();
        auto done = mivo::service::run_upload(env, req);
        const double a = std::chrono::duration<double>(Steady::now() - start).count();
        if (!done || done->bytes != size) {
            std::fprintf(stderr, "the upload failed: %s\n", done ? "wrong byte count" : done.error().c_str());
            return 1;
        }
        progress_ok = progress_ok && progress.finished_ok();
        parts_phase.push_back(std::chrono::duration<double>(progress.last_part_at() - start).count());
        const double b = run_curl(file, standin.base() + "/v1/recordings/bench-curl-" + std::to_string(i) + "/audio");
        if (b < 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
        // Checked and dropped round by round, so the store never holds more than one round.
        const auto driver_copy = standin.recording_file("bench-driver-" + std::to_string(i), "audio");
        const auto curl_copy = standin.recording_file("bench-curl-" + std::to_string(i), "audio");
        bytes_ok = bytes_ok && same_file(file, driver_copy) && same_file(file, curl_copy);
        std::error_code ec;
        fs::remove(driver_copy, ec);
        fs::remove(curl_copy, ec);
    }
    const long rss_after = peak_rss_kib();
    const double a = median(ours), b = median(theirs);
    const double mbps_ours = static_cast<double>(size) / a / 1e6, mbps_curl = static_cast<double>(size) / b / 1e6;
    const std::uint64_t parts = (size + part - 1) / part;
    std::printf("file: %llu MB in %llu parts of %llu MiB, %d rounds (median)\n", static_cast<unsigned long long>(mb),
                static_cast<unsigned long long>(parts), static_cast<unsigned long long>(part_mib), rounds);
    std::printf("upload driver (multipart): %.3f s, %.1f MB/s, %d progress events\n", a, mbps_ours, progress.events());
    std::printf("  of which begin and parts: %.3f s (%.1f MB/s); the rest is the stand-in joining the parts in its store\n",
                median(parts_phase), static_cast<double>(size) / median(parts_phase) / 1e6);
    std::printf("curl -T (one request):     %.3f s, %.1f MB/s\n", b, mbps_curl);
    std::printf("throughput ratio driver / curl: %.3f whole command, %.3f begin and parts (goal >= 0.8)\n",
                mbps_ours / mbps_curl, b / median(parts_phase));
    std::printf("peak RSS: %.1f MiB before uploads, %.1f MiB after (growth %.1f MiB; part %.1f MiB; file %.1f MiB)\n",
                rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
                static_cast<double>(part) / (1 << 20), static_cast<double>(size) / (1 << 20));
    std::printf("progress in order and never above total: %s; bytes at the server equal: %s\n",
                progress_ok ? "yes" : "NO", bytes_ok ? "yes" : "NO");

    const bool memory_ok = static_cast<std::uint64_t>(rss_after - rss_before) * 1024 < 3 * part;
    if (!memory_ok) std::printf("FAIL: peak memory grew beyond a few part sizes\n");
    return (bytes_ok && progress_ok && memory_ok) ? 0 : 1;
}
