/*
 * Pins down the permission data and the checks built on it, so a changed manifest, grant or
 * constant shows up as a wrong count or table row. The catalogue of manifests is resolved into a
 * policy whose allow table maps a command key to its grants; check_call then answers a window
 * label and a command with the scopes that apply or with a refusal text. PolicyGate starts from
 * the same policy and can take in further capabilities later. Tests that need a catalogue, policy
 * or gate build their own, so a capability added in one is not seen by another.
 */
#include "app/context/policy/command_policy.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/permission_catalogue.hpp"
#include "app/context/policy/policy_gate.hpp"

namespace mivo::context {
namespace {

// Resolves the built-in policy afresh for each caller and returns it by value.
CommandPolicy builtin() {
    auto p = resolve_builtin_policy(make_permission_catalogue());
    EXPECT_TRUE(p.has_value());
    return *p;
}

// The text repeats the command exactly as it was sent, stray spaces and wrong case included, and
// does not name the window.
std::string refusal(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }

TEST(PermissionCatalogue, HoldsFifteenManifestsWith387Permissions) {
    auto cat = make_permission_catalogue();
    EXPECT_EQ(cat.size(), 15u);
    std::size_t n = 0;
    for (auto& [k, m] : cat) n += m.permissions.size();
    // The total covers all manifests. The five checked below hold 239 of the permissions, so the
    // other ten share 148; a permission added anywhere changes this number.
    EXPECT_EQ(n, 387u);
    EXPECT_EQ(cat.at("core:window").permissions.size(), 156u);
    EXPECT_EQ(cat.at("core:webview").permissions.size(), 36u);
    EXPECT_EQ(cat.at("core:app").permissions.size(), 30u);
    EXPECT_EQ(cat.at("dialog").permissions.size(), 10u);
    EXPECT_EQ(cat.at("opener").permissions.size(), 7u);
}

TEST(PermissionCatalogue, ExpansionsOfTheSetsThePolicyUses) {
    auto cat = make_permission_catalogue();
    // Flattens an expanded reference into command keys such as "plugin:updater|check". Order and
    // repeats are kept, so the comparisons below check both.
    auto commands = [&](std::string_view ref) {
        std::vector<std::string> out;
        auto g = expand_reference(cat, ref);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // lambda that returns one; the if below then guards the access.
        EXPECT_TRUE(g.has_value()) << ref;
        if (g)
            for (auto& x : *g)
                for (auto& c : x.allow) out.push_back(command_key(x.facility, c));
        return out;
    };
    EXPECT_EQ(commands("updater:default"),
              (std::vector<std::string>{"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                        "plugin:updater|download_and_install"}));
    // Counts allowed commands with any repeats, as the lambda does not remove duplicates.
    EXPECT_EQ(commands("core:default").size(), 92u);
    auto opener = commands("opener:default");
    EXPECT_EQ(opener, (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
    auto capture = commands("capture:default");
    ASSERT_EQ(capture.size(), 15u);
    EXPECT_EQ(capture.front(), "plugin:capture|start_capture");
    // The confirm and ask permissions open no commands of their own; both expand to what the
    // message permission allows.
    EXPECT_EQ(commands("dialog:allow-confirm"), commands("dialog:allow-message"));
    EXPECT_EQ(commands("dialog:allow-ask"), commands("dialog:allow-message"));
    // The core manifest has sets only.
    EXPECT_FALSE(expand_reference(cat, "core:allow-version").has_value());
    // Two ways to miss: here the manifest itself is unknown, on the next line the manifest exists
    // but has no such permission.
    EXPECT_FALSE(expand_reference(cat, "nothing:default").has_value());
    EXPECT_FALSE(expand_reference(cat, "updater:allow-nothing").has_value());
    // The opener's default urls become a facility-wide scope.
    auto g = expand_reference(cat, "opener:default");
    ASSERT_TRUE(g.has_value());
    // The scope sits on the last group of the expansion, beside the groups' command lists, since
    // it belongs to the facility and not to one command.
    ASSERT_EQ(g->back().facility_scope.size(), 4u);
    EXPECT_EQ(g->back().facility_scope[0], (nlohmann::json{{"url", "mailto:*"}}));
    EXPECT_EQ(g->back().facility_scope[3], (nlohmann::json{{"url", "https://*"}}));
}

// A key is one command and a grant is one permission for it from one capability, so a command open
// to several windows counts once as a key and several times as a grant.
TEST(CommandPolicy, ResolvedTableHas111KeysAnd392Grants) {
    auto p = builtin();
    std::size_t grants = 0;
    for (auto& [k, v] : p.allow_table) grants += v.size();
    EXPECT_EQ(p.allow_table.size(), 111u);
    EXPECT_EQ(grants, 392u);
    EXPECT_TRUE(p.deny_table.empty());
    EXPECT_EQ(p.command_scopes.size(), 1u);
    // Scope ids start at 1 here; the second grant of open_url, checked below, refers to this
    // entry.
    ASSERT_TRUE(p.command_scopes.contains(1));
    EXPECT_EQ(p.facility_scopes.size(), 1u);
    EXPECT_TRUE(p.facility_scopes.contains("opener"));
    // Goes with the table test further down, where commands without a "plugin:" prefix, such as
    // upload_recording, pass from the pill and card windows.
    EXPECT_FALSE(p.app_commands_policed);
    // Lists the first window pattern of each grant, in grant order. A label that appears twice,
    // like "main" for open_url, means two separate grants for that window.
    auto labels = [&](const std::string& key) {
        std::vector<std::string> out;
        for (auto& g : p.allow_table.at(key)) out.push_back(g.window_patterns.at(0));
        return out;
    };
    EXPECT_EQ(labels("plugin:event|listen"),
              (std::vector<std::string>{"card-*", "main", "main", "helper-*", "pill"}));
    EXPECT_EQ(labels("plugin:app|version"), (std::vector<std::string>{"card-*", "main", "helper-*", "pill"}));
    EXPECT_EQ(labels("plugin:capture|stop_capture"), (std::vector<std::string>{"main"}));
    EXPECT_EQ(labels("plugin:opener|open_url"), (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(p.allow_table.at("plugin:opener|open_url")[1].scope_ref, std::optional<std::uint64_t>(1));
    // Per facility command counts.
    std::map<std::string, int> per;
    // Cuts out the facility name: "plugin:" is 7 characters long, and in "plugin:app|version" the
    // bar is at index 10, so 3 characters from index 7 give "app".
    for (auto& [k, v] : p.allow_table) per[k.substr(7, k.find('|') - 7)]++;
    // These counts add up to the 111 keys checked above, so a command that moves between
    // facilities is noticed even when the total stays the same.
    EXPECT_EQ(per, (std::map<std::string, int>{{"app", 8}, {"capture", 15}, {"event", 4}, {"image", 5},
                                                {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                {"tray", 12}, {"webview", 4}, {"window", 30}}));
}

TEST(LabelPatterns, WholeLabelGlob) {
    struct Case {
        const char* pattern;
        const char* label;
        bool fits;
    } cases[] = {{"main", "main", true},          {"main", "Main", false},      {"main", "main2", false},
                 {"card-*", "card-", true},        {"card-*", "card-17", true},   {"card-*", "card", false},
                 {"helper-*", "helper-x-y", true}, {"helper-*", "xhelper-", false}, {"*", "", true},
                 {"a*b*c", "aXbYc", true},         {"a*b*c", "aXbY", false}};
    // A pattern must cover the whole label, with case respected. A star may stand for nothing, so
    // "card-*" fits "card-" but not "card", and "a*b*c" rejects "aXbY" because no "c" ends it.
    for (auto& c : cases) EXPECT_EQ(label_fits(c.pattern, c.label), c.fits) << c.pattern << " / " << c.label;
}

// The policy as a table: window label x command -> allowed, or the refusal text.
TEST(CommandPolicy, WindowByCommandTable) {
    // The rows cover the edges of the rules: labels that just fit or just miss a pattern, commands
    // refused even to main, such as set_size, and keys that differ from a granted one only by a
    // trailing space or a capital letter.
    auto p = builtin();
    struct Case {
        const char* window;
        const char* command;
        bool allowed;
    } cases[] = {
        {"main", "plugin:capture|start_capture", true},
        {"pill", "plugin:capture|start_capture", false},
        {"card-0", "plugin:capture|start_capture", false},
        {"helper-3", "plugin:capture|capture_status", false},
        {"card-", "plugin:event|listen", true},
        {"helper-", "plugin:event|listen", true},
        {"card", "plugin:event|listen", false},
        {"Main", "plugin:event|listen", false},
        {"pill", "plugin:app|version", true},
        {"main", "plugin:window|set_size", false},
        {"main", "plugin:window|show", false},
        {"pill", "plugin:window|close", false},
        {"main", "plugin:window|start_dragging", true},
        {"pill", "plugin:window|start_dragging", false},
        {"main", "plugin:window|request_user_attention", true},
        {"card-1", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:dialog|open", false},
        {"main", "plugin:window-state|save_window_state", false},
        {"main", "plugin:opener|open_path", false},
        {"main", "plugin:opener|open_url", true},
        {"pill", "plugin:opener|open_url", false},
        {"main", "plugin:updater|check", false},
        {"pill", "upload_recording", true},
        {"card-2", "dictate_connect", true},
        {"main", "plugin:capture|start_capture ", false},
        {"main", "plugin:Capture|start_capture", false},
    };
    for (auto& c : cases) {
        auto r = check_call(p, c.window, c.command);
        EXPECT_EQ(r.has_value(), c.allowed) << c.window << " " << c.command;
        // The second condition matters when a row goes wrong: a call allowed by mistake has no
        // error to read, and the line above has already reported it.
        if (!c.allowed && !r) {
            EXPECT_EQ(r.error(), refusal(c.command));
        }
    }
    // Spelled out in full, so the wording is checked even if the refusal() helper changes.
    EXPECT_EQ(check_call(p, "pill", "plugin:capture|start_capture").error(),
              "Command plugin:capture|start_capture not allowed by ACL");
}

TEST(CommandPolicy, OpenUrlFromMainCarriesBothScopes) {
    auto p = builtin();
    auto r = check_call(p, "main", "plugin:opener|open_url");
    ASSERT_TRUE(r.has_value());
    auto allow = (*r)["allow"];
    // One entry comes from the grant's own scope and four from the opener's facility-wide scope.
    // The grant's own stands at index 0, the shared ones at 1 to 4.
    ASSERT_EQ(allow.size(), 5u);
    EXPECT_EQ(allow[0]["url"], std::string(kAssistantLinkPattern));
    EXPECT_EQ(allow[1]["url"], "mailto:*");
    EXPECT_EQ(allow[4]["url"], "https://*");
    // The same window and facility, but without the link pattern: a scope tied to open_url must
    // not leak into its neighbour.
    auto reveal = check_call(p, "main", "plugin:opener|reveal_item_in_dir");
    ASSERT_TRUE(reveal.has_value());
    EXPECT_EQ((*reveal)["allow"].size(), 4u);  // facility-wide only
}

TEST(PolicyGate, DirectUpdaterAddsFourGrantsForMainOnly) {
    auto cat = make_permission_catalogue();
    PolicyGate gate(cat, *resolve_builtin_policy(cat));
    // Refused before the capability is added, which shows that the grants below come from
    // add_capability and not from the built-in policy.
    EXPECT_FALSE(gate.check("main", "plugin:updater|check").has_value());
    ASSERT_TRUE(gate.add_capability(kDirectUpdaterCapability).has_value());
    for (const char* c : {"check", "download", "install", "download_and_install"}) {
        std::string key = std::string("plugin:updater|") + c;
        EXPECT_TRUE(gate.check("main", key).has_value()) << key;
        // The new capability names main only, so the other windows keep getting the ordinary
        // refusal text.
        EXPECT_EQ(gate.check("pill", key).error(), refusal(key));
        EXPECT_EQ(gate.check("card-1", key).error(), refusal(key));
    }
    auto pol = gate.policy();
    // The 111 built-in keys plus the four updater commands, none of which had a key before.
    EXPECT_EQ(pol.allow_table.size(), 115u);
    EXPECT_EQ(pol.allow_table.at("plugin:updater|check").size(), 1u);
}

TEST(PolicyGate, RefusedCapabilitiesAddNothing) {
    auto cat = make_permission_catalogue();
    PolicyGate gate(cat, *resolve_builtin_policy(cat));
    // In order: text that is not JSON, a missing identifier, a good permission next to an unknown
    // one, a permission the core manifest lacks, and a capability that is not local.
    const char* bad[] = {
        "not json",
        R"({"windows":["main"],"permissions":["updater:default"]})",
        R"({"identifier":"x","windows":["main"],"permissions":["updater:default","nothing:default"]})",
        R"({"identifier":"x","windows":["main"],"permissions":["core:allow-version"]})",
        R"({"identifier":"x","local":false,"windows":["main"],"permissions":["updater:default"]})",
    };
    for (auto* text : bad) EXPECT_FALSE(gate.add_capability(text).has_value()) << text;
    // Still the built-in count. The third case makes this matter: its valid updater:default must
    // not be kept when the permission after it is refused, so a capability is added whole or not
    // at all.
    EXPECT_EQ(gate.policy().allow_table.size(), 111u);
}

TEST(AppConfiguration, ConstantsAndVersion) {
    auto c = make_app_configuration();
    ASSERT_EQ(c.windows.size(), 1u);
    EXPECT_EQ(c.windows[0].label, "main");
    EXPECT_EQ(c.windows[0].width, 1100);
    EXPECT_EQ(c.windows[0].min_height, 520);
    EXPECT_EQ(c.windows[0].background, (Rgba{0x1C, 0x1B, 0x19, 255}));
    // The shell builds the window with its minimum size and its first colour.
    auto built = main_window_config(c.windows[0]);
    ASSERT_TRUE(built.min_inner_size.has_value());
    // The minimum size must survive the step from configuration to window settings; the width,
    // 720, is checked only here.
    EXPECT_EQ(built.min_inner_size->width, 720);
    EXPECT_EQ(built.min_inner_size->height, 520);
    EXPECT_EQ(built.background, (Rgba{0x1C, 0x1B, 0x19, 255}));
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    // The placeholders in double braces must still be there, because the configuration carries the
    // address as a template.
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/updates/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    auto settings = nlohmann::json::parse(c.plugin_settings_json());
    EXPECT_EQ(settings.size(), 1u);
    // Checks the raw text as well as the parsed value: no spaces, and endpoints as the first
    // member of updater.
    EXPECT_TRUE(c.plugin_settings_json().starts_with(R"({"updater":{"endpoints":[)"));
    PackageInformation pkg;
    std::string err;
    ASSERT_TRUE(make_package_information(pkg, err));
    EXPECT_EQ(pkg.description.size(), 34u);
    SemVer a, b;
    ASSERT_TRUE(parse_semver("0.2.253", a));
    ASSERT_TRUE(parse_semver("0.2.99", b));
    // Parts compare as numbers: 99 is less than 253, though as text "99" would sort after "253".
    EXPECT_LT(b, a);
    ASSERT_TRUE(parse_semver("0.3.0", b));
    // The middle number outweighs the last, so 0.3.0 is newer than 0.2.253.
    EXPECT_LT(a, b);
    // Exactly three plain numbers are accepted. Refused are a missing part, a leading zero as in
    // "02", and a suffix such as "-rc".
    EXPECT_FALSE(parse_semver("0.2", b));
    EXPECT_FALSE(parse_semver("0.02.1", b));
    EXPECT_FALSE(parse_semver("0.2.1-rc", b));
}

}  // namespace
}  // namespace mivo::context
