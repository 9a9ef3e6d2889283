/*
 * Puts two commands for pages into the registry, both ending in the shared launcher that hands an
 * address to the desktop. An open request first passes the scope check, which weighs the URL
 * against the deny list, then the named program, then the allow list. A reveal request becomes the
 * file address of a folder. Each handler answers its responder once, with ok or a failure text.
 */
#include "app/url_opener.hpp"

#include <filesystem>

#include "app/context/policy/command_policy.hpp"
#include "core/runtime/log.hpp"

namespace mivo::app {
namespace {

constexpr shell::Arg<std::string> kUrl{"url"};
constexpr shell::Arg<std::optional<std::string>> kWith{"with"};
constexpr shell::Arg<std::string> kPath{"path"};

std::string key_of(std::string_view name) { return "plugin:opener|" + std::string(name); }

// Entries of another shape are passed over rather than treated as an error: {"url":5} matches
// nothing and the search goes on. A list that is no array fits nothing.
bool fits_any(const nlohmann::json& list, std::string_view url) {
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto it = entry.find("url");
        if (it == entry.end() || !it->is_string()) continue;
        if (entry.contains("app")) continue;  // a pattern that names a program admits only that program
        if (context::label_fits(it->get<std::string>(), url)) return true;
    }
    return false;
}

}  // namespace

bool url_admitted(const nlohmann::json& scopes, std::string_view url, const std::optional<std::string>& with) {
    if (!scopes.is_object()) return false;
    // Deny comes before allow, so a URL that fits both is refused. The contains test must come
    // first: scopes is const, and operator[] on a const json object requires the key to exist.
    if (scopes.contains("deny") && fits_any(scopes["deny"], url)) return false;
    if (with) return false;  // none of our patterns names a program
    return scopes.contains("allow") && fits_any(scopes["allow"], url);
}

std::string url_refusal(std::string_view url, const std::optional<std::string>& with) {
    std::string s = "Not allowed to open url " + std::string(url);
    if (with) s += " with " + *with;
    return s;
}

shell::CommandList opener_command_list() {
    namespace arg = shell::arg;
    return {"opener", "opener", {
        {"open_url", {arg::text("url"), arg::opt_text("with")}, shell::Route::task},
        {"reveal_item_in_dir", {arg::text("path")}, shell::Route::task},
    }};
}

Status register_opener_commands(shell::CommandRegistry& registry, std::shared_ptr<UrlLauncher> launcher) {
    auto open_url = [launcher](shell::App&, const shell::Args& a, const shell::Responder& r) {
        const std::string& url = a[kUrl];
        const std::optional<std::string>& with = a[kWith];
        if (!url_admitted(a.scopes, url, with)) return r.fail(url_refusal(url, with));
        if (auto st = launcher->open(url); !st) {
            // The page says so and shows the address; the address itself is never written out.
            log_warning("opener", "could not open a page's link in a browser: " + st.error());
            return r.fail(st.error());
        }
        r.ok(nullptr);
    };
    auto reveal = [launcher](shell::App&, const shell::Args& a, const shell::Responder& r) {
        const std::string& path = a[kPath];
        std::error_code ec;
        // A relative path counts from the process's working directory. With the error code passed
        // in, a failed lookup ends in the refusal below instead of an exception.
        auto abs = std::filesystem::absolute(path, ec);
        if (ec || !std::filesystem::exists(abs, ec)) return r.fail("there is no " + path + " to show");
        if (auto st = launcher->open("file://" + abs.parent_path().string()); !st) return r.fail(st.error());
        r.ok(nullptr);
    };
    if (auto st = registry.add(key_of("open_url"), std::move(open_url)); !st) return st;
    return registry.add(key_of("reveal_item_in_dir"), std::move(reveal));
}

}  // namespace mivo::app
