/*
 * Guards one command policy with a mutex, so checks, additions and copies do not overlap.
 */
#include "app/context/policy/policy_gate.hpp"

namespace mivo::context {

PolicyGate::PolicyGate(PermissionCatalogue catalogue, CommandPolicy policy)
    : catalogue_(std::move(catalogue)), policy_(std::move(policy)) {}

Result<nlohmann::json> PolicyGate::check(std::string_view window, std::string_view command) {
    std::lock_guard lk(lock_);
    return check_call(policy_, window, command);
}

Status PolicyGate::add_capability(std::string_view json_text) {
    auto cap = read_capability(json_text);
    if (!cap) return fail(cap.error());
    std::lock_guard lk(lock_);
    // Grants go into a copy that replaces the policy only on success, so a refused capability
    // changes nothing; checks wait on the lock meanwhile.
    CommandPolicy next = policy_;
    if (auto st = context::add_capability(next, catalogue_, *cap); !st) return st;
    policy_ = std::move(next);
    return {};
}

CommandPolicy PolicyGate::policy() const {
    std::lock_guard lk(lock_);
    return policy_;
}

}  // namespace mivo::context
