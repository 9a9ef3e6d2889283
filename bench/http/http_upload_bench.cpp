// Uploads one large file (200 MB unless told otherwise) to the local service stand-in in
// alternating rounds: through mivo's HTTP client from a file range, with `curl -T` and with
// `curl --data-binary @file`; reports the throughputs, their ratios and this program's peak
// memory.
// Fails (exit 1) only when the bytes arrive wrong or peak memory grows with the file.
//
//   bench_http_upload [size-in-MB] [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "service/http/http_client.hpp"
#include "tests/service/standin_harness.hpp"

#include "bench/support/bench_args.hpp"
#include "bench/support/curl_put.hpp"
#include "bench/support/file_bench_support.hpp"

namespace {

using mivo::bench::make_file;
using mivo::bench::median;
using mivo::bench::peak_rss_kib;
using mivo::bench::same_file;

using Clock = std::chrono::steady_clock;

// Gives the seconds one PUT took, or -1 when the send fails or the answer is not 200. progress_max
// is only ever raised here, so across calls it keeps the highest sent count of all rounds.
double run_client(const mivo::http::Client& client, const std::filesystem::path& file, std::uint64_t size,
                  const std::string& url, std::uint64_t& progress_max) {
    mivo::http::Request req;
    req.method = "PUT";
    req.url = url;
    req.headers = {{"authorization", "Bearer bench"}, {"x-mivo-lang", ""}, {"content-type", "audio/ogg"}};
    // The body names the file and its span from offset 0; no bytes are loaded here, which would
    // raise the peak memory main measures.
    req.body = mivo::http::FileRange{file, 0, size};
    mivo::http::SendOptions opts;
    opts.on_upload_progress = [&](std::uint64_t sent, std::uint64_t) { progress_max = std::max(progress_max, sent); };
    // The clock starts once the request is built, so only the send itself is timed.
    const auto start = Clock::now();
    const auto r = client.send(req, opts);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || r->status != 200) return -1;
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 200;
    int rounds = 3;
    mivo::bench::BenchArgs("bench_http_upload [size-in-MB 1..100000] [rounds 1..1000]")
        .positional<std::uint64_t>("size-in-MB", mb, 1, 100'000)
        .positional("rounds", rounds, 1, 1000)
        .parse_or_exit(argc, argv);
    // Decimal megabytes, matching the 1e6 in the MB/s figures below: 200 gives 200,000,000 bytes.
    const std::uint64_t size = mb * 1'000'000;

    // Must outlive the uploads and the final comparison: the test file lies in its temp directory
    // and the received recordings are looked up through it.
    mivo::test_support::Standin standin({"--idle-exit", "600"});
    const auto file = standin.temp() / "upload.bin";
    if (!make_file(file, size)) {
        std::fprintf(stderr, "cannot write the %llu-byte test file\n", static_cast<unsigned long long>(size));
        return 2;
    }
    auto made = mivo::http::Client::make({std::chrono::milliseconds(15'000), std::chrono::milliseconds(600'000)});
    if (!made) return 2;
    const mivo::http::Client client = std::move(*made);
    // Read after the file is written and the client made, so their memory belongs to the baseline
    // and not to the growth.
    const long rss_before = peak_rss_kib();

    std::vector<double> ours, theirs, whole;
    std::uint64_t progress_max = 0;
    // Taking turns within a round spreads a slow spell of the machine over all three senders. Each
    // has its own recording name, so its bytes can be compared separately afterwards.
    for (int i = 0; i < rounds; ++i) {
        const double a = run_client(client, file, size, standin.base() + "/v1/recordings/bench-client/audio", progress_max);
        const double b = mivo::bench::time_curl_put(file, standin.base() + "/v1/recordings/bench-curl/audio");
        const double c = mivo::bench::time_curl_put(file, standin.base() + "/v1/recordings/bench-curl-data/audio", mivo::bench::CurlBody::whole);
        // A negative time marks a failed upload. One failure ends the run, so the medians never
        // mix in a -1.
        if (a < 0 || b < 0 || c < 0) {
            std::fprintf(stderr, "an upload failed (client %.3f s, curl -T %.3f s, curl --data-binary %.3f s)\n", a, b, c);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
        whole.push_back(c);
    }
    // Read before the files are compared, so the comparison's own memory cannot count as growth.
    const long rss_after = peak_rss_kib();

    const bool bytes_ok = same_file(file, standin.recording_file("bench-client", "audio")) &&
                          same_file(file, standin.recording_file("bench-curl", "audio")) &&
                          same_file(file, standin.recording_file("bench-curl-data", "audio"));
    const double a = median(ours), b = median(theirs), c = median(whole);
    const double mbps_data = static_cast<double>(size) / c / 1e6;
    const double mbps_ours = static_cast<double>(size) / a / 1e6, mbps_curl = static_cast<double>(size) / b / 1e6;
    std::printf("file: %llu MB, %d rounds (median)\n", static_cast<unsigned long long>(mb), rounds);
    std::printf("mivo http client: %.3f s, %.1f MB/s\n", a, mbps_ours);
    std::printf("curl -T:          %.3f s, %.1f MB/s\n", b, mbps_curl);
    std::printf("curl --data-binary: %.3f s, %.1f MB/s\n", c, mbps_data);
    // The size cancels out, so each ratio is curl's time over the client's: 0.5 s against 0.4 s
    // gives 1.25, and above 1 the client is faster.
    std::printf("throughput ratio client / curl -T: %.3f; client / curl --data-binary: %.3f\n", mbps_ours / mbps_curl,
                mbps_ours / mbps_data);
    // Binary units here, unlike the MB above: a 200 MB file shows as 190.7 MiB.
    std::printf("peak RSS: %.1f MiB before uploads, %.1f MiB after (growth %.1f MiB; file %.1f MiB)\n",
                rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
                static_cast<double>(size) / (1 << 20));
    std::printf("progress never above total: %s; bytes at the server equal: %s\n", progress_max <= size ? "yes" : "NO",
                bytes_ok ? "yes" : "NO");

    // Memory must be bounded by a few transfer buffers, not by the file.
    const bool memory_ok = (rss_after - rss_before) < 32 * 1024;
    // The figures are in KiB, so the limit is 32 MiB whatever the file size; growth of exactly
    // 32768 KiB already fails.
    if (!memory_ok) std::printf("FAIL: peak memory grew with the file\n");
    // Speed never decides the exit code, but a progress report above the file size does. Setup
    // failures return 2 earlier, which keeps them apart from a failed check.
    return (bytes_ok && memory_ok && progress_max <= size) ? 0 : 1;
}
