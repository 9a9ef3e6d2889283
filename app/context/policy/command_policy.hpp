// The resolved command policy: which window may call which facility command ("plugin:<facility>|
// <command>"), and which URL scopes travel with an allowed call. Resolved from the built-in
// capabilities against the permission catalogue when the context is made; one capability
// ("direct-updater") is added at run time by the setup step.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context/policy/permission_catalogue.hpp"
#include "core/runtime/result.hpp"

namespace mivo::context {

// Whether the whole label fits the pattern: '*' stands for any run of characters (also none), every
// other character for itself, case-sensitively.
bool label_fits(std::string_view pattern, std::string_view label);

struct CommandGrant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    bool local = true;  // the program's own pages; no grant of this program admits a remote origin
    std::optional<std::uint64_t> scope_ref;
    bool operator==(const CommandGrant&) const = default;
};

struct ScopeRecord {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandPolicy {
    std::map<std::string, std::vector<CommandGrant>> allow_table;
    std::map<std::string, std::vector<CommandGrant>> deny_table;
    std::map<std::uint64_t, ScopeRecord> command_scopes;
    std::map<std::string, ScopeRecord> facility_scopes;
    bool app_commands_policed = false;
};

// One permission reference of a capability, with the scope its grants carry (if any).
struct CapabilityPermission {
    std::string reference;
    std::vector<nlohmann::json> scope_allow;  // empty: no command scope
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<CapabilityPermission> permissions;
};

// The outside assistant's new-conversation link that the main window may open (a build setting).
inline constexpr std::string_view kAssistantLinkPattern = "claude://claude.ai/new?q=*";

// The built-in capabilities, in the order their grants are stored: call cards, main, helper panels, pill.
std::vector<Capability> builtin_capabilities();

// Adds the grants of a capability to the policy. Fails, adding nothing, when a reference does not
// resolve in the catalogue.
Status add_capability(CommandPolicy& policy, const PermissionCatalogue& catalogue, const Capability& capability);

// Reads a capability from its JSON text ("identifier", "description", "windows", "permissions",
// optional "local"). Only local capabilities with string permission references are taken.
Result<Capability> read_capability(std::string_view json_text);

// The run-time capability that grants the main window the updater's default set.
extern const std::string_view kDirectUpdaterCapability;

// The policy resolved from the built-in capabilities.
Result<CommandPolicy> resolve_builtin_policy(const PermissionCatalogue& catalogue);

// The check of one call. Application commands (no "plugin:" prefix) pass untouched (answer null).
// A facility command passes when no deny entry names it and at least one grant fits the window; the
// answer is then {"allow":[...],"deny":[...]}: the scopes of the matched grants and the facility-wide
// scope. Otherwise the failure "Command <name> not allowed by ACL".
Result<nlohmann::json> check_call(const CommandPolicy& policy, std::string_view window, std::string_view command);

}  // namespace mivo::context
