// The program's own callback ports (53170 to 53174), held as a running Mivo that waits for a
// sign-in holds them: only within the case that shows a flow does without them, and only while it
// needs them, so that a person's own Mivo can sign in while the tests run. The flows under test take
// ports of their own (kTestPorts).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/signin/callback_listener.hpp"
#include "tests/service/signin/loopback_client.hpp"

namespace mivo::service::testing {

// Any free port, the system's pick: flows under test never need a port that a running Mivo uses.
inline const std::vector<std::uint16_t> kTestPorts{0};

// Holds every callback port that is free while it lives; a port that another program holds
// already is left to it.
class CallbackPortsHeld {
public:
    CallbackPortsHeld() {
        for (std::uint16_t p : kCallbackPorts) holders_.push_back(std::make_unique<PortHolder>(p));
    }

private:
    std::vector<std::unique_ptr<PortHolder>> holders_;
};

// The callback ports on which a socket of this process listens (whatever other programs hold).
inline std::vector<std::uint16_t> callback_ports_held_here() {
    std::set<std::string> ours;  // the inodes of this process's sockets
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::uint16_t> held;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !ours.contains(inode)) continue;  // 0A: listening
            const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            if (std::find(kCallbackPorts.begin(), kCallbackPorts.end(), port) != kCallbackPorts.end()) held.push_back(port);
        }
    }
    std::sort(held.begin(), held.end());
    return held;
}

}  // namespace mivo::service::testing
