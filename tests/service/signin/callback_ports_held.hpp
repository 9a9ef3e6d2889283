// The program's own callback ports (53170 to 53174) held for the whole run of a test program, as a
// running Mivo that waits for a sign-in holds them. The flows under test take ports of their own
// (kTestPorts) and pass all the same; a port that another program holds already is left to it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "service/signin/callback_listener.hpp"
#include "tests/service/signin/loopback_client.hpp"

namespace mivo::service::testing {

// Any free port, the system's pick: flows under test never need a port that a running Mivo uses.
inline const std::vector<std::uint16_t> kTestPorts{0};

class CallbackPortsHeld final : public ::testing::Environment {
public:
    void SetUp() override {
        for (std::uint16_t p : kCallbackPorts) holders_.push_back(std::make_unique<PortHolder>(p));
    }
    void TearDown() override { holders_.clear(); }

private:
    std::vector<std::unique_ptr<PortHolder>> holders_;
};

}  // namespace mivo::service::testing
