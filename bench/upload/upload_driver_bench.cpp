// Uploads one recording (200 MB unless told otherwise) to the local service stand-in in
// alternating rounds: through run_upload, and with `curl -T` of the same file in one request.
// Reports throughputs, their ratio, the road the driver took and this program's peak memory.
//
// run_upload has two roads for one file, and each is judged by its own contract:
// - a file above 48 MiB goes as a multipart upload: parts streamed from the file one after
//   another, "mivo://upload-reach" events that never go back, never pass the total and end on
//   it; peak memory bounded by the service's part size, not by the file;
// - a file of up to 48 MiB goes in one PUT: no progress events at all; the file is read whole
//   once and each attempt sends its own copy, so peak memory grows by twice the file.
// The road is taken from the stand-in's request log, not assumed. Fails (exit 1) only when the
// bytes arrive wrong, the driver took the other road, progress breaks its road's contract, or
// peak memory grows beyond what the road holds.
//
//   bench_upload_driver [size-in-MB] [rounds] [part-size-in-MiB]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "service/client/upload_driver.hpp"
#include "service/client/whole_file_upload.hpp"
#include "tests/service/standin_harness.hpp"

#include "bench/support/bench_args.hpp"
#include "bench/support/curl_put.hpp"
#include "bench/support/file_bench_support.hpp"

namespace {

using mivo::bench::make_file;
using mivo::bench::median;
using mivo::bench::peak_rss_kib;
using mivo::bench::same_file;

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the client's own buffers, handles and threads may add on either road.
constexpr std::uint64_t kClientAllowance = 4u << 20;

// Collects the progress events of one upload and checks each as it comes: the event's name,
// "sent" never above "total" and never going back.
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
        if (sent == total) reached_total_at_ = Steady::now();
    }
    // The multipart road: events in order that end on the whole file's size.
    bool multipart_ok(std::uint64_t size) const { return ok_ && events_ > 0 && total_ == size && last_ == total_; }
    // The one-request road shows no progress.
    bool one_request_ok() const { return events_ == 0; }
    std::optional<Steady::time_point> reached_total_at() const { return reached_total_at_; }
    void reset() { ok_ = true, last_ = 0, total_ = 0, events_ = 0, reached_total_at_.reset(); }
    int events() const { return events_; }

private:
    std::mutex lock_;
    bool ok_ = true;
    std::uint64_t last_ = 0, total_ = 0;
    int events_ = 0;
    std::optional<Steady::time_point> reached_total_at_;
};

// The requests the stand-in saw for one recording of the driver.
struct RoadSeen {
    int one_request = 0;  // PUT .../audio?...
    int begins = 0;       // POST .../audio/multipart
    int parts = 0;        // PUT .../audio/multipart/<n>?uploadId=...
    int completes = 0;    // POST .../audio/multipart/complete?...
};

RoadSeen road_seen(const nlohmann::json& log, const std::string& recording_id) {
    const std::string audio = "/v1/recordings/" + recording_id + "/audio";
    const std::string multipart = audio + "/multipart";
    RoadSeen seen;
    for (const auto& entry : log) {
        const std::string method = entry.value("method", ""), path = entry.value("path", "");
        if (method == "PUT" && path.rfind(audio + "?", 0) == 0) ++seen.one_request;
        else if (method == "POST" && (path == multipart || path.rfind(multipart + "?", 0) == 0)) ++seen.begins;
        else if (method == "POST" && path.rfind(multipart + "/complete?", 0) == 0) ++seen.completes;
        else if (method == "PUT" && path.rfind(multipart + "/", 0) == 0) ++seen.parts;
    }
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 200;
    int rounds = 3;
    std::uint64_t part_mib = 8;
    mivo::bench::BenchArgs("bench_upload_driver [size-in-MB 1..100000] [rounds 1..1000] [part-size-in-MiB 1..1024]")
        .positional<std::uint64_t>("size-in-MB", mb, 1, 100'000)
        .positional("rounds", rounds, 1, 1000)
        .positional<std::uint64_t>("part-size-in-MiB", part_mib, 1, 1024)
        .parse_or_exit(argc, argv);
    const std::uint64_t size = mb * 1'000'000;
    const std::uint64_t part = part_mib << 20;
    const bool multipart = size > mivo::service::kWholeFileLimit;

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
    int events_per_round = 0;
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
        progress_ok = progress_ok && (multipart ? progress.multipart_ok(size) : progress.one_request_ok());
        events_per_round = progress.events();
        if (multipart && progress.reached_total_at())
            parts_phase.push_back(std::chrono::duration<double>(*progress.reached_total_at() - start).count());
        const double b = mivo::bench::time_curl_put(file, standin.base() + "/v1/recordings/bench-curl-" + std::to_string(i) + "/audio");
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
    // Measured before the stand-in's log is fetched, so reading the log does not count.
    const long rss_after = peak_rss_kib();

    // The road each round took, as the stand-in saw it.
    const std::uint64_t parts = std::max<std::uint64_t>(1, (size + part - 1) / part);
    const auto log = standin.log();
    bool road_ok = true;
    for (int i = 0; i < rounds; ++i) {
        const RoadSeen seen = road_seen(log, "bench-driver-" + std::to_string(i));
        road_ok = road_ok && (multipart ? seen.one_request == 0 && seen.begins == 1 &&
                                              static_cast<std::uint64_t>(seen.parts) == parts && seen.completes == 1
                                        : seen.one_request == 1 && seen.begins == 0 && seen.parts == 0 &&
                                              seen.completes == 0);
    }

    const double a = median(ours), b = median(theirs);
    const double mbps_ours = static_cast<double>(size) / a / 1e6, mbps_curl = static_cast<double>(size) / b / 1e6;
    if (multipart) {
        std::printf("file: %llu MB in %llu parts of %llu MiB, %d rounds (median)\n", static_cast<unsigned long long>(mb),
                    static_cast<unsigned long long>(parts), static_cast<unsigned long long>(part_mib), rounds);
        std::printf("upload driver (multipart): %.3f s, %.1f MB/s, %d progress events\n", a, mbps_ours,
                    events_per_round);
    } else {
        std::printf("file: %llu MB, at most 48 MiB: one request, %d rounds (median)\n",
                    static_cast<unsigned long long>(mb), rounds);
        std::printf("upload driver (one PUT):   %.3f s, %.1f MB/s, %d progress events (none expected)\n", a, mbps_ours,
                    events_per_round);
    }
    if (!parts_phase.empty()) {
        std::printf("  of which begin and parts: %.3f s (%.1f MB/s); the rest is the stand-in joining the parts in its store\n",
                    median(parts_phase), static_cast<double>(size) / median(parts_phase) / 1e6);
    }
    std::printf("curl -T (one request):     %.3f s, %.1f MB/s\n", b, mbps_curl);
    if (!parts_phase.empty()) {
        std::printf("throughput ratio driver / curl: %.3f whole command, %.3f begin and parts (goal >= 0.8)\n",
                    mbps_ours / mbps_curl, b / median(parts_phase));
    } else {
        std::printf("throughput ratio driver / curl: %.3f whole command (goal >= 0.8)\n", mbps_ours / mbps_curl);
    }

    // What the road holds: the multipart road streams its parts, and a few part sizes bound it
    // (the same bound as ever); the one request holds the file and the attempt's copy of it.
    const std::uint64_t growth = static_cast<std::uint64_t>(std::max(0L, rss_after - rss_before)) * 1024;
    const std::uint64_t bound = multipart ? 3 * part : 2 * size + kClientAllowance;
    std::printf("peak RSS: %.1f MiB before uploads, %.1f MiB after (growth %.1f MiB; bound %.1f MiB = %s; part %.1f MiB; "
                "file %.1f MiB)\n",
                rss_before / 1024.0, rss_after / 1024.0, static_cast<double>(growth) / (1 << 20),
                static_cast<double>(bound) / (1 << 20),
                multipart ? "3 parts" : "the file twice + 4 MiB for the client",
                static_cast<double>(part) / (1 << 20), static_cast<double>(size) / (1 << 20));
    std::printf("road as expected: %s; progress %s: %s; bytes at the server equal: %s\n", road_ok ? "yes" : "NO",
                multipart ? "in order, never above total, ending on it" : "none on the one request",
                progress_ok ? "yes" : "NO", bytes_ok ? "yes" : "NO");

    const bool memory_ok = growth < bound;
    if (!road_ok) std::printf("FAIL: the driver did not take the %s road\n", multipart ? "multipart" : "one-request");
    if (!memory_ok) {
        std::printf("FAIL: peak memory grew beyond %s\n",
                    multipart ? "a few part sizes" : "the file and one copy of it for the request");
    }
    return (bytes_ok && road_ok && progress_ok && memory_ok) ? 0 : 1;
}
