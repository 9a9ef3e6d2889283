// Starts the local service stand-in (tools/standin/standin.py) on an ephemeral port for one
// test, talks to its control routes, and stops it again.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/http/http_client.hpp"
#include "tests/support/temp_dir.hpp"

// Runs a Python script as a child process for the lifetime of one object and gives a test its base
// URL, its store folder and its control calls. Construction spawns the child with stdout on a
// pipe, reads the port from the line it prints, and builds the HTTP client that the fault, config
// and log calls share. Destruction sends SIGTERM and waits for the child, so a test needs no
// cleanup of its own. The child inherits this process's environment through environ.
extern char** environ;

namespace mivo::test_support {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run-time variable wins over the path compiled in, and it counts even when set to an empty
// string.
inline std::filesystem::path source_dir() {
    const char* dir = std::getenv("MIVO_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(MIVO_TEST_SOURCE_DIR);
}

// The Python that runs the stand-in: $MIVO_PYTHON, else Debian's, else the first on PATH.
inline std::string python_program() {
    if (const char* p = std::getenv("MIVO_PYTHON"); p && *p) return p;
    if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "python3";
}

class Standin {
public:
    explicit Standin(std::vector<std::string> extra = {}) {
        store_ = dir_.path() / "store";
        const auto script = source_dir() / "tools" / "standin" / "standin.py";
        const std::string python = python_program();
        std::vector<std::string> args = {python, script.string(), "--store", store_.string(), "--idle-exit", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, so args must be complete before this loop and
        // outlive the spawn call.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        // O_CLOEXEC closes both pipe ends in the child at exec; only the copy made on descriptor 1
        // stays open. The parent then closes its own write end, so a child that dies early shows
        // up as end of file below.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            // The 20 seconds bound each wait, not the whole start. Timeout, end of file and error
            // all leave the loop and are judged by the text read so far.
            if (::poll(&p, 1, 20'000) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        // The port follows the last colon: a line ending in ":40123" gives 40123, and stoi stops
        // at the newline.
        const auto colon = line.rfind(':');
        if (line.find("standin listening on") == std::string::npos || colon == std::string::npos) {
            // A constructor that throws does not run ~Standin, so the child has to be ended here.
            stop();
            throw std::runtime_error("the stand-in did not start: " + line);
        }
        port_ = std::stoi(line.substr(colon + 1));
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        auto client = http::Client::make({});
        if (!client) throw std::runtime_error("no http client");
        control_ = std::make_unique<http::Client>(std::move(*client));
    }
    ~Standin() { stop(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    int port() const { return port_; }
    const std::string& base() const { return base_; }
    const std::filesystem::path& store() const { return store_; }
    const std::filesystem::path& temp() const { return dir_.path(); }
    std::filesystem::path recording_file(const std::string& id, const std::string& rel) const {
        return store_ / "recordings" / id / rel;
    }

    void set_faults(const nlohmann::json& faults) { post("faults", faults.dump()); }
    void set_config(const nlohmann::json& config) { post("config", config.dump()); }
    nlohmann::json log() const {
        auto r = control_->send({"GET", base_ + "/_standin/log", {}, {}});
        if (!r || r->status != 200) throw std::runtime_error("cannot read the stand-in's log");
        return nlohmann::json::parse(r->body);
    }

private:
    // Any status but 200 throws, so a test stops at the control call instead of running without
    // its faults.
    void post(const std::string& what, std::string body) {
        http::Request req{"POST", base_ + "/_standin/" + what, {{"content-type", "application/json"}}, std::move(body)};
        auto r = control_->send(req);
        if (!r || r->status != 200) throw std::runtime_error("stand-in control failed: " + what);
    }
    void stop() {
        // The guard lets stop() run twice and keeps -1 away from kill, where it would mean every
        // process this user may signal. waitpid blocks until the child has exited, before dir_ is
        // destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    TempDir dir_;
    std::filesystem::path store_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string base_;
    std::unique_ptr<http::Client> control_;
};

}  // namespace mivo::test_support
