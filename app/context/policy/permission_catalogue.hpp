// The permission catalogue: for every facility that offers commands to the pages (the shell's core
// facilities, its plugins and our capture plugin) the named permissions "allow-<command>" and
// "deny-<command>" (underscores as hyphens) and one default set. References name an entry as
// "<facility>:<identifier>"; the facility key may itself hold a colon, so the identifier is what
// follows the last colon.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/result.hpp"

namespace mivo::context {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // commands
    std::vector<std::string> deny;   // commands
    std::optional<std::vector<nlohmann::json>> scope_allow;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // bare identifiers of the same manifest, or full references
};

struct PermissionManifest {
    PermissionSet default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> sets;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// "allow-" / "deny-" + the command with '_' turned into '-'.
std::string allow_id(std::string_view command);
std::string deny_id(std::string_view command);

// The command key a page calls: "plugin:" + facility without a leading "core:" + "|" + command.
std::string command_key(std::string_view facility, std::string_view command);

// The capture plugin's manifest: fifteen commands, default set allowing all of them.
inline constexpr std::string_view kCaptureCommands[] = {
    "start_capture",  "stop_capture",      "pause_capture", "resume_capture", "capture_status",
    "list_sources",   "list_devices",      "choose_device", "mic_levels",     "orphan_recordings",
    "start_all_day",  "stop_all_day",      "all_day_live",  "all_day_status", "all_day_ack"};
PermissionManifest capture_manifest();

// The whole catalogue (fifteen manifests, 387 permissions).
PermissionCatalogue make_permission_catalogue();

// What a reference grants once expanded: per facility, the allowed and denied commands with the
// scope entries that go with them, and the facility-wide scope entries.
struct Grant {
    std::string facility;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<nlohmann::json> facility_scope;  // from permissions that name no command
};

// Expands a reference (a permission or a set, sets recursively) into grants in member order.
// Fails for an unknown facility, permission or set.
Result<std::vector<Grant>> expand_reference(const PermissionCatalogue& catalogue, std::string_view reference);

}  // namespace mivo::context
