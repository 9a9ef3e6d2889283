// The shell's command gate over the resolved policy: checks every page call and takes the run-time
// capability. Safe from any thread.
#pragma once
#include <mutex>

#include "platform/shell/app_builder.hpp"
#include "app/context/policy/command_policy.hpp"
#include "app/context/policy/permission_catalogue.hpp"

namespace mivo::context {

class PolicyGate final : public shell::CommandGate {
public:
    PolicyGate(PermissionCatalogue catalogue, CommandPolicy policy);
    Result<nlohmann::json> check(std::string_view window, std::string_view command) override;
    Status add_capability(std::string_view json_text) override;
    // A copy of the policy as it stands (for tests and diagnostics).
    CommandPolicy policy() const;

private:
    mutable std::mutex lock_;
    const PermissionCatalogue catalogue_;
    CommandPolicy policy_;
};

}  // namespace mivo::context
