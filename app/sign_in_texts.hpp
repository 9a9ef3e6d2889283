// The sign-in's failure texts: no authorization code, no http client, no browser to open.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::string_view kNoAuthCode = "no-auth-code|the sign-in returned no authorization code";

Result<std::string> require_auth_code(std::optional<std::string> code);

// A built client as it is, or "cannot build an http client: " + the network failure text.
template <class Client, class NetworkText>
Result<Client> http_client_or_error_text(Result<Client> built, NetworkText network_text) {
    if (built) return std::move(*built);
    return fail("cannot build an http client: " + std::string(network_text(built.error())));
}

// None on success, else "could not open a browser to <what>: <failure>".
std::optional<std::string> browser_open_error_text(const Status& opened, std::string_view what);

}  // namespace mivo::app
