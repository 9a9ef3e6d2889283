// The browser flows of the service client: signing in with an authorization code and PKCE, and
// connecting outside providers through the service. Each sends the browser to a page, waits on
// the loopback listener for it to come back, and judges what came back.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/service_answers.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "platform/opener/url_launcher.hpp"
#include "service/http/http_client.hpp"
#include "service/signin/callback_listener.hpp"

namespace mivo::service {

inline constexpr std::string_view kClientId = "mivo-desktop";

// What the flows take from the program around them.
struct BrowserFlowEnv {
    Clock* clock = &system_clock();
    platform::UrlLauncher* browser = nullptr;  // none: every flow fails to open the browser
    std::function<void()> show_main_window;    // brought forward when the browser comes back
    // Where no browser can be opened (no opener works, or the browser it starts exits at once): the
    // address is handed here for the page to show as a link to open and an address to copy, and the
    // flow goes on waiting for the browser. None: an opener that fails ends the flow.
    std::function<void(const std::string& url)> show_address;
    http::ClientConfig client = flow_client_config();
    std::vector<std::uint16_t> ports{kCallbackPorts.begin(), kCallbackPorts.end()};
    std::chrono::nanoseconds wait = std::chrono::seconds(300);
    // The flow's place in its family, taken when the person's press was read, so presses take
    // their places in the order they were made even when their flows start in another order.
    // None (or a place in another family): the flow takes its place when it starts.
    struct Place {
        FlowGeneration* cell = nullptr;
        FlowGeneration::Start start;
    };
    std::optional<Place> place;

    // 30 s per request.
    static http::ClientConfig flow_client_config() {
        http::ClientConfig c;
        c.connect_timeout = std::chrono::seconds(30);
        c.total_timeout = std::chrono::seconds(30);
        return c;
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// base64url without padding of `n` bytes from the cryptographic generator.
std::string random_bytes(std::size_t n);
std::string base64url(std::string_view bytes);
// base64url of the SHA-256 digest of the verifier's characters.
std::string pkce_challenge(std::string_view verifier);
// base "?" key=value&... with every value percent-encoded.
std::string url_with_query(std::string_view base, const Pairs& pairs);
// application/x-www-form-urlencoded as the WHATWG URL standard writes it (spaces as "+").
std::string form_encode(const Pairs& pairs);

std::string stale_return_text(std::string_view door, bool state_came_back);
// What the flow says of a service that would not start it: "the server answered {status}", then
// ", asking to wait {n} s" when its Retry-After said how long, then ": " and its JSON error's words
// when it gave some. The pages read the status and the wait from it as they read their own answers.
std::string refused_answer_text(std::uint16_t status, std::optional<std::uint64_t> wait,
                                const std::optional<std::string>& words);
std::string join_error_text(const std::optional<std::string>& code, std::string_view description);
// The error and message the browser came back with, as words (no markup or control characters),
// and, for a return of this flow that carries "join=", U+001F and the raw query.
std::string callback_error_text(const CallbackParams& params, std::string_view state);

// One kind of provider authorization: where the service is asked, what the browser is shown,
// the words of its failures, and the family whose newer flow ends it.
struct Door {
    std::string path;
    const DoorPages* pages;
    std::string purpose;
    std::string timeout_text;
    FlowGeneration* generation;
};
const Door& identities_door();
const Door& slack_door();
const Door& teams_door();
const Door& mailbox_door();
const Door& calendar_door();
// The door of calendar_authorize for its "purpose" argument.
const Door& door_for_purpose(const std::optional<std::string>& purpose);

Result<records::SignedIn> sign_in(const BrowserFlowEnv& env, std::string_view api_base, std::string_view device_name,
                                  std::string_view provider);

Result<CallbackParams> authorize_provider(const BrowserFlowEnv& env, std::string_view api_base, std::string_view token,
                                          nlohmann::json body, const Door& door);

Result<records::Authorized> link_authorize(const BrowserFlowEnv& env, std::string_view api_base, std::string_view token,
                                           std::string_view provider);

Result<records::Authorized> calendar_authorize(const BrowserFlowEnv& env, std::string_view api_base,
                                               std::string_view token, std::string_view provider,
                                               const std::optional<std::string>& hint,
                                               const std::optional<std::string>& purpose,
                                               const std::optional<std::string>& want);

}  // namespace mivo::service
