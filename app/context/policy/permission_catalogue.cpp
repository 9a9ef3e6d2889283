/*
 * Builds the catalogue of named permissions from fixed command lists and turns a reference such as
 * "core:window:allow-set-size" into the commands it grants. make_permission_catalogue() assembles
 * one manifest per facility, for the most part through standard(), which derives an allow and a
 * deny permission from each command name. expand_reference() then walks that catalogue: a set is
 * followed member by member down to its permissions, and each permission reached adds one grant.
 * No state is kept between calls; the caller owns the catalogue, and a reference that does not
 * resolve yields an error in place of a partial list.
 */
#include "app/context/policy/permission_catalogue.hpp"

#include <span>

namespace mivo::context {
namespace {

using Names = std::span<const std::string_view>;

// Works byte by byte: only underscores change, so "set_min_size" becomes "set-min-size" and letter
// case and length stay as they are.
std::string kebab(std::string_view command) {
    std::string s(command);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// Permissions are keyed by their own identifier: "set_size" gives "allow-set-size" and
// "deny-set-size", while the command lists inside keep the underscore spelling. emplace leaves an
// existing entry alone, so adding a command twice changes nothing.
void add_command(PermissionManifest& m, std::string_view command) {
    Permission a{allow_id(command), {std::string(command)}, {}, std::nullopt};
    Permission d{deny_id(command), {}, {std::string(command)}, std::nullopt};
    m.permissions.emplace(a.identifier, a);
    m.permissions.emplace(d.identifier, d);
}

// A manifest with allow/deny for every command and a default set of the allow permissions of `defaults`.
PermissionManifest standard(Names commands, Names defaults) {
    PermissionManifest m;
    for (auto c : commands) add_command(m, c);
    m.default_set.identifier = "default";
    // Each name in `defaults` must also be in `commands`: a stray one would leave a member that
    // expand_into() cannot find, which fails the whole default set.
    for (auto c : defaults) m.default_set.members.push_back(allow_id(c));
    return m;
}

// The full list has to repeat the default names, since standard() makes permissions from this list
// alone. The seven names from app_show onwards are left out of the default and need a reference of
// their own, such as "core:app:allow-app-show".
constexpr std::string_view kAppAll[] = {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                           "remove_listener", "supports_multiple_windows", "app_show", "app_hide",
                           "default_window_icon", "set_app_theme", "set_dock_visibility",
                           "fetch_data_store_identifiers", "remove_data_store"};
constexpr std::string_view kAppDefault[] = {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                               "remove_listener", "supports_multiple_windows"};
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenu[] = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                         "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                         "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                         "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
constexpr std::string_view kPath[] = {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                         "is_absolute"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                         "set_show_menu_on_left_click"};
constexpr std::string_view kWebviewDefault[] = {"get_all_webviews", "webview_position", "webview_size",
                                   "internal_toggle_devtools"};
// A command added to kWebviewDefault belongs here too; one added only here becomes grantable
// without widening "core:webview:default".
constexpr std::string_view kWebviewAll[] = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
                               "create_webview", "create_webview_window", "webview_close", "set_webview_size",
                               "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide",
                               "webview_show", "set_webview_background_color", "clear_all_browsing_data",
                               "reparent", "set_webview_auto_resize", "print"};
constexpr std::string_view kWindowDefault[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
// Unlike the full app and webview lists, this one does not repeat the default names:
// window_manifest() adds it on top of them. A name put here can be granted, but
// "core:window:default" does not include it.
constexpr std::string_view kWindowOthers[] = {
    "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
    "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show",
    "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
    "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size",
    "set_max_size", "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen",
    "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
    "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
    "set_title_bar_style", "set_theme", "toggle_maximize", "set_background_color"};
constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};
constexpr std::string_view kWindowState[] = {"filename", "restore_state", "save_window_state"};

PermissionManifest window_manifest() {
    PermissionManifest m = standard(kWindowDefault, kWindowDefault);
    for (auto c : kWindowOthers) add_command(m, c);
    return m;
}

PermissionManifest dialog_manifest() {
    static constexpr std::string_view kDialog[] = {"message", "save", "open"};
    PermissionManifest m = standard(kDialog, kDialog);
    // "ask" and "confirm" are further names of the message command.
    for (std::string_view alias : {"ask", "confirm"}) {
        // The identifier carries the alias but the command is "message", so "dialog:allow-ask"
        // allows the same command as "dialog:allow-message". The default set does not list the
        // aliases; it already allows message.
        m.permissions.emplace(allow_id(alias), Permission{allow_id(alias), {"message"}, {}, std::nullopt});
        // Denying an alias therefore denies the message command itself, for plain messages as
        // well.
        m.permissions.emplace(deny_id(alias), Permission{deny_id(alias), {}, {"message"}, std::nullopt});
    }
    return m;
}

PermissionManifest opener_manifest() {
    static constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir", "open_path"};
    // first(2) takes open_url and reveal_item_in_dir by position: reordering kOpener would change
    // what the default allows. open_path gets its permissions but has to be named explicitly.
    PermissionManifest m = standard(kOpener, Names(kOpener).first(2));
    // Names no command, only scope, which is what makes expand_into() turn its entries into
    // facility-wide scope. The optional is created holding an empty list because the loop below
    // writes through it.
    Permission urls{"allow-default-urls", {}, {}, std::vector<nlohmann::json>{}};
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.scope_allow->push_back({{"url", u}});
    m.permissions.emplace(urls.identifier, urls);
    // "opener:default" thereby expands to three grants in order: open_url, reveal_item_in_dir, and
    // one with empty command lists whose facility_scope holds the four URL patterns.
    m.default_set.members.push_back("allow-default-urls");
    return m;
}

}  // namespace

std::string allow_id(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_id(std::string_view command) { return "deny-" + kebab(command); }

std::string command_key(std::string_view facility, std::string_view command) {
    // Only this prefix is cut: "core:window" with "set_size" gives "plugin:window|set_size", and
    // "dialog" with "open" gives "plugin:dialog|open". The command keeps its underscores, unlike
    // the identifiers above.
    if (facility.starts_with("core:")) facility.remove_prefix(5);
    std::string s = "plugin:";
    s.append(facility).append("|").append(command);
    return s;
}

PermissionManifest capture_manifest() {
    PermissionManifest m;
    m.default_set.identifier = "default";
    // A command added to kCaptureCommands is allowed by "capture:default" at once; one that should
    // stay out of the default has to be handled apart from this loop.
    for (auto c : kCaptureCommands) {
        add_command(m, c);
        m.default_set.members.push_back(allow_id(c));
    }
    return m;
}

PermissionCatalogue make_permission_catalogue() {
    PermissionCatalogue cat;
    cat.emplace("capture", capture_manifest());
    PermissionManifest core;
    core.default_set.identifier = "default";
    // These members hold colons, so expand_into() reads them as full references rather than names
    // within "core". Each has to match a manifest key below plus "default"; "core" itself has no
    // permissions of its own.
    core.default_set.members = {"core:path:default",   "core:event:default", "core:window:default",
                                "core:webview:default", "core:app:default",   "core:image:default",
                                "core:resources:default", "core:menu:default", "core:tray:default"};
    cat.emplace("core", core);
    cat.emplace("core:app", standard(kAppAll, kAppDefault));
    cat.emplace("core:event", standard(kEvent, kEvent));
    cat.emplace("core:image", standard(kImage, kImage));
    cat.emplace("core:menu", standard(kMenu, kMenu));
    cat.emplace("core:path", standard(kPath, kPath));
    cat.emplace("core:resources", standard(kResources, kResources));
    cat.emplace("core:tray", standard(kTray, kTray));
    cat.emplace("core:webview", standard(kWebviewAll, kWebviewDefault));
    cat.emplace("core:window", window_manifest());
    cat.emplace("dialog", dialog_manifest());
    cat.emplace("opener", opener_manifest());
    cat.emplace("updater", standard(kUpdater, kUpdater));
    cat.emplace("window-state", standard(kWindowState, kWindowState));
    return cat;
}

namespace {

Status expand_into(const PermissionCatalogue& cat, std::string_view reference, std::vector<Grant>& out, int depth) {
    // The starting reference has depth 0 and each set adds one, so eight nested levels pass and a
    // ninth fails; this also ends sets that contain each other. "core:default" reaches its
    // permissions at depth 2.
    if (depth > 8) return fail("the permission set " + std::string(reference) + " nests too deeply");
    // Splitting at the last colon takes "core:event:allow-listen" apart into "core:event" and
    // "allow-listen". A reference with no colon, or with nothing before or after the last one, is
    // refused.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
        return fail("the permission " + std::string(reference) + " is not of the form facility:identifier");
    std::string facility(reference.substr(0, colon));
    std::string id(reference.substr(colon + 1));
    auto mit = cat.find(facility);
    if (mit == cat.end()) return fail("no facility " + facility + " offers the permission " + std::string(reference));
    const PermissionManifest& m = mit->second;
    const PermissionSet* set = nullptr;
    // Lookup order decides on equal names: "default" is the default set whatever `sets` or
    // `permissions` hold, and a named set comes before a permission.
    if (id == "default") {
        set = &m.default_set;
    } else if (auto sit = m.sets.find(id); sit != m.sets.end()) {
        set = &sit->second;
    }
    if (set) {
        for (const auto& member : set->members) {
            // A bare member belongs to the set's own facility: "allow-listen" in "core:event"
            // becomes "core:event:allow-listen". Grants of earlier members stay in `out` when a
            // later one fails, so the caller must drop the list.
            std::string ref = member.find(':') == std::string::npos ? facility + ":" + member : member;
            if (auto st = expand_into(cat, ref, out, depth + 1); !st) return st;
        }
        return {};
    }
    auto pit = m.permissions.find(id);
    if (pit == m.permissions.end()) return fail("the permission " + std::string(reference) + " does not exist");
    const Permission& p = pit->second;
    Grant g;
    g.facility = facility;
    g.allow = p.allow;
    g.deny = p.deny;
    // Scope entries are taken from a permission without commands; for "allow-default-urls" both
    // lists are empty, so the four patterns are copied.
    if (p.scope_allow && p.allow.empty() && p.deny.empty()) g.facility_scope = *p.scope_allow;
    out.push_back(std::move(g));
    return {};
}

}  // namespace

Result<std::vector<Grant>> expand_reference(const PermissionCatalogue& catalogue, std::string_view reference) {
    std::vector<Grant> out;
    // On failure the partly filled `out` goes away with this call and only the error leaves.
    if (auto st = expand_into(catalogue, reference, out, 0); !st) return fail(st.error());
    return out;
}

}  // namespace mivo::context
