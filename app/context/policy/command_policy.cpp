/*
 * Decides which window may call which plugin command, and with what scope. Capabilities, built in
 * or read from JSON, name windows and permissions; adding one expands its permissions through the
 * catalogue and files the resulting grants in tables keyed by command. A call check then reads
 * those tables: denials first, then grants whose window pattern fits the caller. An admitted
 * plugin call gets back the scope values collected from its grants and its facility.
 */
#include "app/context/policy/command_policy.hpp"

#include <algorithm>

namespace mivo::context {

// Matches the whole label, not a part of it. '*' stands for any run of characters, including none,
// and is the only special character.
bool label_fits(std::string_view pattern, std::string_view label) {
    // Iterative glob with back-tracking to the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        // The star is tested before the literal comparison, so a '*' in the label cannot use it up
        // as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes after it.
            // For "a*bc" and "abbc", the star first takes nothing, 'c' fails against the second
            // 'b', the star then takes the first 'b', and the rest fits.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Leftover pattern text means no match: "main" does not fit "mai", while "card-*" does fit
    // "card-".
    return p == pattern.size();
}

// Every window family gets the core defaults; only "main" also gets capture, opener and the extra
// window permissions. The one scope given here limits itself to the permission it is listed with.
std::vector<Capability> builtin_capabilities() {
    std::vector<Capability> caps;
    caps.push_back({"card-windows", {"card-*"}, {{"core:default", {}}}});
    caps.push_back({"main-window",
                    {"main"},
                    {{"core:default", {}},
                     {"capture:default", {}},
                     {"core:event:default", {}},
                     {"core:window:allow-start-dragging", {}},
                     {"core:window:allow-request-user-attention", {}},
                     {"opener:default", {}},
                     {"opener:allow-open-url", {nlohmann::json{{"url", std::string(kAssistantLinkPattern)}}}}}});
    caps.push_back({"helper-windows", {"helper-*"}, {{"core:default", {}}}});
    caps.push_back({"pill-window", {"pill"}, {{"core:default", {}}}});
    return caps;
}

Status add_capability(CommandPolicy& policy, const PermissionCatalogue& catalogue, const Capability& capability) {
    if (capability.windows.empty()) return fail("the capability " + capability.identifier + " names no window");
    // Resolve everything first so that a failure adds nothing.
    std::vector<std::vector<Grant>> expanded;
    for (const auto& perm : capability.permissions) {
        auto g = expand_reference(catalogue, perm.reference);
        if (!g) return fail(g.error());
        expanded.push_back(std::move(*g));
    }
    // Each window gets its own grants and its own scope record, so a capability with two windows
    // and one scoped permission adds two records.
    for (const auto& window : capability.windows) {
        for (std::size_t i = 0; i < capability.permissions.size(); ++i) {
            const auto& perm = capability.permissions[i];
            std::optional<std::uint64_t> scope_ref;
            if (!perm.scope_allow.empty()) {
                // Numbers start at 1 and continue from the highest key, so with records 1 and 2
                // present the next is 3 and no existing record is overwritten.
                std::uint64_t n = policy.command_scopes.empty() ? 1 : policy.command_scopes.rbegin()->first + 1;
                policy.command_scopes[n] = ScopeRecord{perm.scope_allow, {}};
                scope_ref = n;
            }
            for (const auto& g : expanded[i]) {
                CommandGrant grant{{window}, {}, true, scope_ref};
                for (const auto& c : g.allow) policy.allow_table[command_key(g.facility, c)].push_back(grant);
                for (const auto& c : g.deny) policy.deny_table[command_key(g.facility, c)].push_back(grant);
                if (!g.facility_scope.empty()) {
                    // check_call looks scopes up by the name between "plugin:" and '|', so
                    // "core:window" has to be stored as "window".
                    std::string key(g.facility.starts_with("core:") ? g.facility.substr(5) : g.facility);
                    // The record is shared by all grants of the facility, so the search below
                    // keeps a second window or permission from adding the same value again.
                    auto& rec = policy.facility_scopes[key];
                    for (const auto& s : g.facility_scope)
                        if (std::find(rec.allow.begin(), rec.allow.end(), s) == rec.allow.end()) rec.allow.push_back(s);
                }
            }
        }
    }
    return {};
}

// Reads the JSON form of a capability and stops at the first field that does not fit. Keys it does
// not look for, such as "description", are ignored.
Result<Capability> read_capability(std::string_view json_text) {
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // line turns into an ordinary failure.
    nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the capability is not a JSON object");
    Capability c;
    auto id = j.find("identifier");
    if (id == j.end() || !id->is_string() || id->get<std::string>().empty())
        return fail("the capability has no identifier");
    c.identifier = id->get<std::string>();
    // A missing "local" is accepted; when present it must be the boolean true.
    if (auto local = j.find("local"); local != j.end() && !(local->is_boolean() && local->get<bool>()))
        return fail("the capability " + c.identifier + " must be for the program's own pages");
    // The mere presence of the key is refused, even with a null or empty value.
    if (j.contains("remote")) return fail("the capability " + c.identifier + " may not admit remote pages");
    auto windows = j.find("windows");
    // An empty array passes here and is refused later by add_capability.
    if (windows == j.end() || !windows->is_array()) return fail("the capability " + c.identifier + " names no windows");
    for (const auto& w : *windows) {
        if (!w.is_string()) return fail("a window of the capability " + c.identifier + " is not a text");
        c.windows.push_back(w.get<std::string>());
    }
    auto perms = j.find("permissions");
    if (perms == j.end() || !perms->is_array())
        return fail("the capability " + c.identifier + " lists no permissions");
    for (const auto& p : *perms) {
        if (!p.is_string()) return fail("a permission of the capability " + c.identifier + " is not a text");
        // Permissions read from JSON are plain references and carry no scope of their own.
        c.permissions.push_back({p.get<std::string>(), {}});
    }
    return c;
}

// This text is in the form read_capability accepts. It is not among the built-in capabilities, so
// resolve_builtin_policy does not include the updater permission.
const std::string_view kDirectUpdaterCapability =
    "{\r\n"
    "  \"identifier\": \"direct-updater\",\r\n"
    "  \"description\": \"The copy we distribute directly updates itself through the main page's update script; "
    "the app-store copy has no updater because the store updates it, so only the direct build grants this at "
    "launch.\",\r\n"
    "  \"windows\": [\"main\"],\r\n"
    "  \"permissions\": [\"updater:default\"]\r\n"
    "}\r\n";

// Adds the built-in capabilities in list order; one that does not resolve fails the whole policy.
Result<CommandPolicy> resolve_builtin_policy(const PermissionCatalogue& catalogue) {
    CommandPolicy policy;
    for (const auto& cap : builtin_capabilities())
        if (auto st = add_capability(policy, catalogue, cap); !st) return fail(st.error());
    return policy;
}

// A refusal is an error with the same text whatever its cause. An admitted plugin call returns an
// object with "allow" and "deny" arrays, which may both be empty.
Result<nlohmann::json> check_call(const CommandPolicy& policy, std::string_view window, std::string_view command) {
    static constexpr std::string_view prefix = "plugin:";
    auto refused = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
    if (!command.starts_with(prefix)) {
        // When application commands are not policed, they are admitted with a null value instead
        // of a scope object.
        if (!policy.app_commands_policed) return nlohmann::json();
        return refused();
    }
    std::string key(command);
    // A denied name is refused whatever its grants and the calling window.
    if (policy.deny_table.contains(key)) return refused();
    auto it = policy.allow_table.find(key);
    if (it == policy.allow_table.end()) return refused();
    nlohmann::json allow = nlohmann::json::array(), deny = nlohmann::json::array();
    bool matched = false;
    // The loop does not stop at the first fitting grant, because a window admitted by several
    // grants receives the scopes of all of them.
    for (const auto& g : it->second) {
        bool fits = false;
        for (const auto& p : g.window_patterns) fits = fits || label_fits(p, window);
        if (!fits) continue;
        matched = true;
        if (g.scope_ref) {
            if (auto s = policy.command_scopes.find(*g.scope_ref); s != policy.command_scopes.end()) {
                for (const auto& v : s->second.allow) allow.push_back(v);
                for (const auto& v : s->second.deny) deny.push_back(v);
            }
        }
    }
    // The command has grants, but none for this window.
    if (!matched) return refused();
    auto bar = command.find('|');
    // For "plugin:window|close" the bar is at 13 and the prefix is 7 long, so six characters are
    // taken: "window". Without a bar the name is empty.
    std::string facility(command.substr(prefix.size(), bar == std::string_view::npos ? 0 : bar - prefix.size()));
    if (auto f = policy.facility_scopes.find(facility); f != policy.facility_scopes.end()) {
        for (const auto& v : f->second.allow) allow.push_back(v);
        for (const auto& v : f->second.deny) deny.push_back(v);
    }
    return nlohmann::json{{"allow", allow}, {"deny", deny}};
}

}  // namespace mivo::context
