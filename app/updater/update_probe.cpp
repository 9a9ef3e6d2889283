/*
 * Sends a GET to an address under a given prefix and turns the outcome into one line of text: a
 * status, a network error or a refusal. probe_update runs the loop through the fetch it is handed,
 * resolves each Location with redirect_target and tests the prefix again before the next request.
 * fetch_once has the shape of such a fetch and makes a new client per call. Nothing is kept
 * between calls.
 */
#include "app/updater/update_probe.hpp"

#include "app/context/policy/app_configuration.hpp"
#include "service/client/net_errors.hpp"

namespace mivo::updater {
namespace {

std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        // The casts matter: std::tolower is undefined for a negative char.
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

}  // namespace

std::string update_prefix() { return "https://" + std::string(context::update_host()) + "/updates/"; }

std::expected<http::Response, http::Error> fetch_once(const std::string& url) {
    http::ClientConfig config;
    config.connect_timeout = std::chrono::milliseconds(20'000);
    config.total_timeout = std::chrono::milliseconds(20'000);
    auto client = http::Client::make(config);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.url = url;
    return client->send(req);
}

std::string redirect_target(std::string_view from, std::string_view location) {
    if (location.starts_with("https://") || location.starts_with("http://")) return std::string(location);
    if (!location.starts_with("/") || location.starts_with("//")) return {};
    auto scheme_end = from.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto path = from.find('/', scheme_end + 3);
    return std::string(from.substr(0, path)) + std::string(location);
}

std::string probe_update(const std::string& url, std::string_view prefix, const UpdateFetch& fetch) {
    if (!url.starts_with(prefix)) return std::string(kNotUpdateServer);
    std::string at = url;
    for (int hop = 0;; ++hop) {
        auto answer = fetch(at);
        if (!answer) return told_net_error("updater", answer.error());
        int code = answer->status;
        bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        // hop counts the redirects already followed, so after five the sixth answer is reported
        // even when it redirects again.
        if (!redirect || hop == kProbeRedirectLimit) return "answered " + std::to_string(code);
        auto location = header(*answer, "location");
        if (!location) return std::string(kNoWhereToGo);
        std::string next = redirect_target(at, *location);
        // A redirect that leaves the update server's prefix is not followed: the answer is the redirect's.
        if (next.empty() || !next.starts_with(prefix)) return "answered " + std::to_string(code);
        at = std::move(next);
    }
}

}  // namespace mivo::updater
