// update_probe: lets the pages reach an address of the update server and learn how it answered.
// Only addresses under "https://<update host>/updates/" are probed; a redirect is followed only while
// it stays under that prefix.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "service/http/http_client.hpp"

namespace mivo::updater {

inline constexpr std::string_view kNotUpdateServer = "not probed: not the update server";
inline constexpr std::string_view kNoWhereToGo = "the server did not say where to go";
inline constexpr int kProbeRedirectLimit = 5;

// One GET, answer head and all, or the exchange's failure.
using UpdateFetch = std::function<std::expected<http::Response, http::Error>(const std::string& url)>;

// "https://" + the update host + "/updates/".
std::string update_prefix();
// One GET with a 20 s limit for the whole request, no headers of our own.
std::expected<http::Response, http::Error> fetch_once(const std::string& url);
// The answer text of update_probe.
std::string probe_update(const std::string& url, std::string_view prefix, const UpdateFetch& fetch);
// A redirect's target made absolute against the address it came from; empty when it cannot be.
std::string redirect_target(std::string_view from, std::string_view location);

}  // namespace mivo::updater
