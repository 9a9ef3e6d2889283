// The independent tool the upload benchmarks compare against: curl PUTting one file to the local
// stand-in, timed from spawn to exit.
#pragma once
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace mivo::bench {

enum class CurlBody {
    streamed,  // `curl -T file` streams the file
    whole,     // `curl -X PUT --data-binary @file` reads it whole first
};

// Seconds the upload took, or -1 when curl could not start or did not succeed.
inline double time_curl_put(const std::filesystem::path& file, const std::string& url,
                            CurlBody body = CurlBody::streamed) {
    std::vector<std::string> args = {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "authorization: Bearer bench",
                                     "-H", "Expect:"};
    if (body == CurlBody::whole) {
        args.insert(args.end(), {"-X", "PUT", "-H", "content-type: application/octet-stream", "--data-binary",
                                 "@" + file.string(), url});
    } else {
        args.insert(args.end(), {"-T", file.string(), url});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? secs : -1;
}

}  // namespace mivo::bench
