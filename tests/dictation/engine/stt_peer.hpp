// Starts the scripted speech-to-text peer (tools/stt_peer/stt_peer.py) on 127.0.0.1 for one test and
// reads back what it logged.
#pragma once
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mivo::dictation::testing {

// Owns one child process from constructor to destructor. A test should check that port() is above
// 0 before connecting, since a failed start throws nothing.
class SttPeer {
public:
    SttPeer(const std::string& engine, const nlohmann::json& script, const std::filesystem::path& dir,
            const std::vector<std::string>& extra = {}) {
        std::filesystem::create_directories(dir);
        script_ = dir / "script.json";
        log_ = dir / "peer.jsonl";
        port_file_ = dir / "port";
        // A port file left by an earlier peer in the same directory would end the wait below at
        // once with a stale port.
        std::filesystem::remove(port_file_);
        std::filesystem::remove(log_);
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the peer starts.
        std::ofstream(script_) << script.dump();
        std::vector<std::string> args{"/usr/bin/python3", std::string(MIVO_SOURCE_DIR) + "/tools/stt_peer/stt_peer.py",
                                      "--engine", engine, "--script", script_, "--log", log_, "--port-file",
                                      port_file_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not grow or change after this
        // loop.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Polls up to 1000 times with 10 ms between, about 10 s. A file that is missing or still
        // empty fails the read and leaves the port at 0.
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            std::ifstream in(port_file_);
            if (in >> port_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SttPeer() {
        // The guard matters: kill with -1, the value after a failed spawn, would signal every
        // process the user may signal. Waiting afterwards reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& scheme = "ws", const std::string& path = "/stream") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Reads the file afresh at each call, so it can be used while the peer runs. A line that isn't
    // complete JSON makes parse throw; log_text() gives the raw text instead.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path script_, log_, port_file_;
};

}  // namespace mivo::dictation::testing
