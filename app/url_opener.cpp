#include "app/url_opener.hpp"

#include <filesystem>

#include "app/context/policy/command_policy.hpp"
#include "core/json/command_arg.hpp"
#include "core/runtime/log.hpp"

namespace mivo::app {
namespace {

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
    if (scopes.contains("deny") && fits_any(scopes["deny"], url)) return false;
    if (with) return false;  // none of our patterns names a program
    return scopes.contains("allow") && fits_any(scopes["allow"], url);
}

std::string url_refusal(std::string_view url, const std::optional<std::string>& with) {
    std::string s = "Not allowed to open url " + std::string(url);
    if (with) s += " with " + *with;
    return s;
}

shell::Plugin opener_plugin(std::shared_ptr<UrlLauncher> launcher) {
    shell::Plugin p;
    p.name = "opener";
    p.commands = [launcher](shell::App&, shell::CommandCall& call) -> bool {
        auto fc = shell::split_facility_command(call.command);
        json::CallArgs args;
        if (const auto* j = call.json_args()) args = json::CallArgs(*j);
        if (const auto* b = call.raw_args()) args = json::CallArgs(*b);
        if (fc.command == "open_url") {
            auto url = json::read_command_arg<std::string>("open_url", "url", args);
            if (!url) return call.responder.fail(url.error()), true;
            auto with = json::read_command_arg_optional<std::string>("open_url", "with", args);
            if (!with) return call.responder.fail(with.error()), true;
            if (!url_admitted(call.scopes, *url, *with)) return call.responder.fail(url_refusal(*url, *with)), true;
            auto st = launcher->open(*url);
            if (!st) {
                // The page says so and shows the address; the address itself is never written out.
                log_warning("opener", "could not open a page's link in a browser: " + st.error());
                return call.responder.fail(st.error()), true;
            }
            call.responder.ok(nullptr);
            return true;
        }
        if (fc.command == "reveal_item_in_dir") {
            auto path = json::read_command_arg<std::string>("reveal_item_in_dir", "path", args);
            if (!path) return call.responder.fail(path.error()), true;
            std::error_code ec;
            auto abs = std::filesystem::absolute(*path, ec);
            if (ec || !std::filesystem::exists(abs, ec))
                return call.responder.fail("there is no " + *path + " to show"), true;
            auto st = launcher->open("file://" + abs.parent_path().string());
            if (!st) return call.responder.fail(st.error()), true;
            call.responder.ok(nullptr);
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace mivo::app
