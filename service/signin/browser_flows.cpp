/*
 * Runs the flows that pass through the person's browser: signing in, linking another way to sign
 * in, and connecting outside services. A flow takes its place in a generation cell, starts a
 * loopback listener, opens the browser and waits for it to return to the listener's /callback.
 * sign_in builds the address itself, then trades the returned code for a token and reads the
 * account. authorize_provider asks the service for the address instead, and the link and calendar
 * functions build on it. Flows that share a cell compete: an older one gives up with kSuperseded
 * once a newer one has started.
 */
#include "service/signin/browser_flows.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/runtime/log.hpp"
#include "service/client/net_errors.hpp"
#include "service/client/upload_texts.hpp"
#include "service/http/retry_after.hpp"
#include "service/http/service_words.hpp"
#include "service/http/url_rules.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::service {
namespace {

constexpr std::string_view kSignInDoor = "sign-in";
// How much of what the service (or the page it sent the browser to) says a failure text carries.
constexpr std::size_t kWordsCut = 300;
// A raw query is carried whole (the listener reads at most its request header's limit).
constexpr std::size_t kQueryCut = 8192;

// Keeps "nothing was said" apart from "something empty was said": an absent value stays absent,
// and a present one is cut to kWordsCut.
std::optional<std::string> words_of(const std::optional<std::string>& said) {
    if (!said) return std::nullopt;
    return http::service_words(*said, kWordsCut);
}

// OAuth wants the same redirect address in the authorize request and in the token request, so
// sign_in builds it once and uses that string for both.
std::string redirect_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// With exceptions turned off, malformed text gives a discarded value instead of a throw.
// string_member finds no object in it and returns nothing, so callers can look up members without
// checking the parse first.
nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first `n` Unicode scalar values of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
    // falls inside a character: the bytes C3 A9 21 with n = 1 give C3 A9.
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// The service base with its trailing "/" removed, when it is an address the program may use.
Result<std::string> service_base(std::string_view api_base) {
    // The paths appended later begin with "/", so a trailing slash left here would double it. The
    // check runs on the trimmed text, the same text the requests are built from.
    std::string base = trim_base(api_base);
    if (auto ok = http::check_service_base(base); !ok) return fail(ok.error());
    return base;
}

void bring_forward(const BrowserFlowEnv& env) {
    if (env.show_main_window) env.show_main_window();
}

// Starts the desktop's opener for the address. A failure it reports at once fails the flow here;
// one it reports later ends the flow's wait, which never waits for the opener itself.
Result<std::shared_ptr<OpenerFailure>> open_browser(const BrowserFlowEnv& env, std::string_view url,
                                                   std::string_view purpose) {
    // The opener may report after this function has returned, so the callback owns all it needs: a
    // share of the failure object and copies of the texts, since `url` and `purpose` are only
    // views.
    auto failure = std::make_shared<OpenerFailure>();
    auto report = [failure, prefix = "could not open a browser to " + std::string(purpose) + ": ",
                   show = env.show_address, address = std::string(url)](Status s) {
        if (s) return;
        // With a page that can show the address, the failure is not recorded. The flow goes on
        // waiting, and the person can still open the address by hand.
        if (show) {
            // The address itself is never written out: it carries the flow's state.
            log_warning("signin", prefix + s.error() + "; the page shows the address to open");
            show(address);
            return;
        }
        failure->set(prefix + s.error());
    };
    if (env.browser) platform::start_in_browser(*env.browser, url, std::move(report));
    else report(fail("no browser opener is set up"));
    // Catches what was reported during the call above, including the missing opener. Anything
    // later reaches the wait through the returned object, which is why the caller must hand it on
    // to wait_for_browser.
    if (failure->happened()) return fail(failure->text());
    return failure;
}

Result<CallbackParams> wait_for_browser(const BrowserFlowEnv& env, CallbackListener listener, const DoorPages& pages,
                                        std::string timeout_text, FlowGeneration& cell, FlowGeneration::Start start,
                                        std::shared_ptr<OpenerFailure> opener) {
    // The pages and the cell go in by address and must outlive the wait; the listener, the start
    // and the opener's failure are moved in, so the caller is done with them.
    WaitRequest req{std::move(listener), env.wait, &pages, std::move(timeout_text), &cell, std::move(start), env.clock,
                    std::move(opener)};
    return await_sign_in_callback(std::move(req));
}

// A place already taken in this same cell is used as it is. Bumping again would make an older
// press the newest one and let it push out the press that came after it. A place in another cell
// does not count, and a new one is taken.
FlowGeneration::Start take_place(const BrowserFlowEnv& env, FlowGeneration& cell) {
    if (env.place && env.place->cell == &cell) return env.place->start;
    return cell.bump();
}

}  // namespace

// Base64 with the URL alphabet and no "=" padding, so the result can stand in a query unescaped.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds 4/3 of the size up, which is the exact unpadded length: 16 bytes give 66 / 3 = 22
    // characters, 32 give 130 / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: a byte such as 0xFF would
    // otherwise widen to 0xFFFFFFFF and spill into its neighbours' bits.
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One byte left over fills two characters, its low bits padded with zeros: 0xFF gives the
    // indexes 63 and 48, "_w". Two bytes left over fill three characters in the same way.
    if (bytes.size() - i == 1) {
        std::uint32_t v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Returns text, not raw bytes: `n` counts the random bytes that go in, and the result is about a
// third longer. Zero gives an empty string without asking the generator.
std::string random_bytes(std::size_t n) {
    std::string raw(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
        // The generator could not be seeded: nothing fit for a secret can be made.
        std::abort();
    }
    return base64url(raw);
}

// The hash is taken over the verifier's characters as they are sent, not over the bytes they
// encode, as the S256 method requires. The 32-byte digest becomes 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Only the values are escaped. The names go in as written, so they must already be fit for a
// query, and `base` must not carry a "?" of its own.
std::string url_with_query(std::string_view base, const Pairs& pairs) {
    std::string out(base);
    out += '?';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        out += pairs[i].first;
        out += '=';
        out += http::percent_encode_component(pairs[i].second);
    }
    return out;
}

// Follows the rules of form bodies rather than of URLs, and escapes names as well as values: a
// space becomes "+", so "a b/c" is written "a+b%2Fc". The loop variable is unsigned so that c >> 4
// stays within the 16 hex digits.
std::string form_encode(const Pairs& pairs) {
    auto encode = [](std::string_view s, std::string& out) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        encode(pairs[i].first, out);
        out += '=';
        encode(pairs[i].second, out);
    }
    return out;
}

// Tells a return with no state from one with a different state, for example
// "stale-return|door=sign-in state=missing".
std::string stale_return_text(std::string_view door, bool state_came_back) {
    return "stale-return|door=" + std::string(door) + " state=" + (state_came_back ? "other" : "missing");
}

// The wait and the words are added only when there are any: status 429 with a wait of 30 and the
// words "slow down" gives "the server answered 429, asking to wait 30 s: slow down".
std::string refused_answer_text(std::uint16_t status, std::optional<std::uint64_t> wait,
                                const std::optional<std::string>& words) {
    std::string text = "the server answered " + std::to_string(status);
    if (wait) text += ", asking to wait " + std::to_string(*wait) + " s";
    if (words && !words->empty()) text += ": " + *words;
    return text;
}

// The code stands before the "|" and the description after it. A missing or empty code leaves the
// bar out too, so the text never begins with "|".
std::string join_error_text(const std::optional<std::string>& code, std::string_view description) {
    if (code && !code->empty()) return *code + "|" + std::string(description);
    return std::string(description);
}

std::string callback_error_text(const CallbackParams& params, std::string_view state) {
    std::string text = join_error_text(words_of(params.error), http::service_words(params.message.value_or(""), kWordsCut));
    // The query is added only for a return that carries this flow's own state, so a stray request
    // to the listener cannot put its query into the text.
    if (params.state && same_secret(*params.state, state)) {
        std::string_view rest = params.query;
        bool join = false;
        while (true) {
            // Looks at one parameter per round, so "join=" must begin a parameter:
            // "state=s&join=1" matches in the second round, while "rejoin=1" does not. After the
            // last "&", substr takes the rest and the loop ends.
            auto amp = rest.find('&');
            if (rest.substr(0, amp).starts_with("join=")) join = true;
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
        // The whole query follows the text, split off by the control character 0x1F, and under the
        // larger limit kQueryCut, since kWordsCut could cut off parameters.
        if (join) {
            text += '\x1F';
            text += http::service_words(params.query, kQueryCut);
        }
    }
    return text;
}

// Each door is a local static, built on first use and kept until the program ends, so the returned
// reference stays valid. This one has a generation cell of its own among the doors: adding a way
// to sign in does not compete with connecting a service.
const Door& identities_door() {
    static const Door d{"/v1/identities", &identities_pages(), "add a way to sign in",
                        "adding a way to sign in timed out \xE2\x80\x94 try again", &identities_generation()};
    return d;
}
// The Slack, Teams, mailbox and calendar doors share connections_generation, so starting any of
// them supersedes a wait still running for another.
const Door& slack_door() {
    static const Door d{"/v1/me/summary-hook/slack", &slack_pages(), "connect Slack",
                        "connecting Slack timed out \xE2\x80\x94 try again", &connections_generation()};
    return d;
}
const Door& teams_door() {
    static const Door d{"/v1/teams/connect", &teams_pages(), "let Mivo read your Teams meetings",
                        "connecting Microsoft Teams timed out \xE2\x80\x94 try again", &connections_generation()};
    return d;
}
const Door& mailbox_door() {
    static const Door d{"/v1/mailbox/connect", &calendar_pages(), "let Mivo send from your mailbox",
                        "connecting your mailbox timed out \xE2\x80\x94 try again", &connections_generation()};
    return d;
}
const Door& calendar_door() {
    static const Door d{"/v1/calendars/connect", &calendar_pages(), "connect a calendar",
                        "connecting the calendar timed out \xE2\x80\x94 try again", &connections_generation()};
    return d;
}
// An absent purpose compares unequal to each name, so it ends at the calendar door, as does a name
// not listed here.
const Door& door_for_purpose(const std::optional<std::string>& purpose) {
    if (purpose == "slack") return slack_door();
    if (purpose == "teams") return teams_door();
    if (purpose == "mailbox") return mailbox_door();
    return calendar_door();
}

Result<records::SignedIn> sign_in(const BrowserFlowEnv& env, std::string_view api_base, std::string_view device_name,
                                  std::string_view provider) {
    auto base = service_base(api_base);
    if (!base) return fail(base.error());
    FlowGeneration& cell = sign_in_generation();
    FlowGeneration::Start start = take_place(env, cell);
    // Copied now because `start` is moved into the wait below, while the last check before
    // returning still needs the number.
    const std::uint64_t mine = start.generation;
    // A press made before a newer one ends here, before it opens a browser the person left.
    if (!cell.is_current(mine)) return fail(std::string(kSuperseded));
    auto listener = open_loopback_listener(env.ports);
    if (!listener) return fail(listener.error());
    // The listener comes before the address: its port is part of the redirect, and it must be
    // answering by the time the browser is sent back.
    if (auto serving = listener->serve(sign_in_pages()); !serving) return fail(serving.error());
    const std::string redirect = redirect_address(listener->port());

    // The verifier stays in this function until the token request; the browser's address carries
    // just its hash. 48 random bytes give 64 characters, within the 43 to 128 that PKCE allows.
    const std::string verifier = random_bytes(48);
    const std::string state = random_bytes(16);
    const std::string challenge = pkce_challenge(verifier);
    const std::string authorize = url_with_query(*base + "/oauth/authorize", {{"client_id", std::string(kClientId)},
                                                                              {"redirect_uri", redirect},
                                                                              {"response_type", "code"},
                                                                              {"code_challenge", challenge},
                                                                              {"code_challenge_method", "S256"},
                                                                              {"state", state},
                                                                              {"provider", std::string(provider)}});
    auto opener = open_browser(env, authorize, "sign in");
    if (!opener) return fail(opener.error());

    auto back = wait_for_browser(env, std::move(*listener), sign_in_pages(), "signing in timed out \xE2\x80\x94 try again",
                                 cell, std::move(start), std::move(*opener));
    if (!back) return fail(back.error());
    // Done before the answer is judged, so the person is back at the program's window for a
    // refusal as well as for a success.
    bring_forward(env);
    // A message means the sign-in was refused. It is handled ahead of the state check because
    // callback_error_text compares the state itself and still reports the words when it does not
    // match.
    if (back->message) return fail(callback_error_text(*back, state));
    // A code is used only from a return that carries the state made above; otherwise it may belong
    // to another attempt.
    if (!back->state || !same_secret(*back->state, state)) return fail(stale_return_text(kSignInDoor, back->state.has_value()));
    if (!back->code) return fail("no-auth-code|the sign-in returned no authorization code");

    auto client = http::Client::make(env.client);
    if (!client) return fail("cannot build an http client: " + told_net_error("signin", client.error()));

    http::Request token_request;
    token_request.method = "POST";
    token_request.url = *base + "/oauth/token";
    token_request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    // The verifier lets the server hash it and compare the result with the challenge it was given
    // earlier, which ties this request to the one that opened the browser.
    token_request.body = form_encode({{"grant_type", "authorization_code"},
                                      {"code", *back->code},
                                      {"code_verifier", verifier},
                                      {"client_id", std::string(kClientId)},
                                      {"redirect_uri", redirect},
                                      {"device_name", std::string(device_name)}});
    auto token_answer = client->send(token_request);
    if (!token_answer) return fail("could not reach the server: " + told_net_error("signin", token_answer.error()));
    const std::string token_body = token_answer->body_text();
    if (!success(token_answer->status)) {
        log_failed_answer("signin", token_request, token_answer->status, token_body);
        const nlohmann::json j = parse_json(token_body);
        auto error = words_of(string_member(j, "error"));
        auto description = words_of(string_member(j, "error_description"));
        // The description is preferred, with the error code before the bar. With a code alone,
        // that code fills both sides, as in "invalid_grant|invalid_grant", so the text keeps its
        // shape.
        if (description) return fail(join_error_text(error, *description));
        if (error) return fail(join_error_text(error, *error));
        // An answer without an error of its own: its status says what happened, and its first words
        // (often nothing at all, or "Service Unavailable") follow.
        std::string text = "token-refused|" + std::to_string(token_answer->status);
        if (auto words = first_chars(http::service_words(token_body, 4 * 200), 200); !words.empty())
            text += " " + words;
        return fail(text);
    }
    auto token = string_member(parse_json(token_body), "access_token");
    if (!token) return fail("no-access-token|the server returned no access token");

    http::Request me;
    me.url = *base + "/v1/me";
    me.headers = {{"Authorization", "Bearer " + *token}};
    auto account = client->send(me);
    // From here on a token exists, but a failure still returns without it: a sign-in counts only
    // when the account could be read too.
    if (!account) return fail("signed in, but could not read the account: " + told_net_error("signin", account.error()));
    if (!success(account->status)) {
        log_failed_answer("signin", me, account->status, account->body_text());
        return fail("no-identity|signed in, but the server would not say who: " + std::to_string(account->status));
    }
    nlohmann::json who = parse_json(account->body_text());
    // Malformed JSON is no transport failure, so an error of the Decode kind is built by hand. It
    // then goes through told_net_error and reads like the other failures to read the account.
    if (who.is_discarded()) {
        http::Error decode;
        decode.kind = http::ErrorKind::Decode;
        decode.fault = http::Fault::Body;
        decode.url = me.url;
        decode.sentence = "the account the service sent is not JSON";
        decode.causes.push_back({"the account is not JSON"});
        return fail("signed in, but could not read the account: " + told_net_error("signin", decode));
    }
    if (!who.is_object() || !who.contains("user")) return fail("the server described no user");
    // The two requests take time, and a newer sign-in may have started meanwhile. Without this
    // check the older result could arrive after it and replace it.
    if (!cell.is_current(mine)) return fail(std::string(kSuperseded));
    records::SignedIn out;
    out.token = std::move(*token);
    out.user = std::move(who["user"]);
    out.adopted = 0;
    return out;
}

// The steps shared by all doors. The listener must be up before the request, because the body
// tells the service which port to send the browser back to. The returned parameters are handed
// over as they came; reading them is the caller's part.
Result<CallbackParams> authorize_provider(const BrowserFlowEnv& env, std::string_view api_base, std::string_view token,
                                          nlohmann::json body, const Door& door) {
    auto base = service_base(api_base);
    if (!base) return fail(base.error());
    FlowGeneration& cell = *door.generation;
    FlowGeneration::Start start = take_place(env, cell);
    const std::uint64_t mine = start.generation;
    if (!cell.is_current(mine)) return fail(std::string(kSuperseded));
    auto listener = open_loopback_listener(env.ports);
    if (!listener) return fail(listener.error());
    if (auto serving = listener->serve(*door.pages); !serving) return fail(serving.error());
    // Assigning by key throws on a JSON array or string, so anything but an object is replaced by
    // an empty one. The two members set next overwrite any the caller gave under those names.
    if (!body.is_object()) body = nlohmann::json::object();
    body["client_id"] = std::string(kClientId);
    body["redirect_uri"] = redirect_address(listener->port());

    auto client = http::Client::make(env.client);
    if (!client) return fail("cannot build an http client: " + told_net_error("signin", client.error()));
    http::Request ask;
    ask.method = "POST";
    ask.url = *base + door.path;
    ask.headers = {{"Authorization", "Bearer " + std::string(token)}, {"content-type", "application/json"}};
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    ask.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto answer = client->send(ask);
    if (!answer) return fail("could not reach the server: " + told_net_error("signin", answer.error()));
    const nlohmann::json j = parse_json(answer->body_text());
    if (!success(answer->status)) {
        log_failed_answer("signin", ask, answer->status, answer->body_text());
        std::optional<std::uint64_t> wait;
        // Retry-After may hold a number of seconds or a date, so the current time in seconds goes
        // along to turn a date into a wait.
        if (auto header = http::header_value(answer->headers, "retry-after"))
            wait = http::retry_after_seconds(*header, env.clock->wall_ms() / 1000);
        return fail(refused_answer_text(answer->status, wait, words_of(string_member(j, "error"))));
    }
    auto url = string_member(j, "url");
    if (!url) return fail("the server did not say where to go");
    // Checked again after the request, so a flow overtaken while the service was answering does
    // not open a browser page nobody wants any more.
    if (!cell.is_current(mine)) return fail(std::string(kSuperseded));
    auto opener = open_browser(env, *url, door.purpose);
    if (!opener) return fail(opener.error());
    auto back = wait_for_browser(env, std::move(*listener), *door.pages, door.timeout_text, cell, std::move(start),
                                 std::move(*opener));
    if (!back) return back;
    bring_forward(env);
    return back;
}

Result<records::Authorized> link_authorize(const BrowserFlowEnv& env, std::string_view api_base, std::string_view token,
                                           std::string_view provider) {
    // The state is made here and sent in the body, not put into the address as sign_in does. The
    // service has to see that it comes back with the browser, since the comparison below accepts
    // no other.
    const std::string state = random_bytes(16);
    nlohmann::json body = {{"provider", std::string(provider)}, {"state", state}};
    auto back = authorize_provider(env, api_base, token, std::move(body), identities_door());
    if (!back) return fail(back.error());
    if (!back->state) return fail(stale_return_text("link", false));
    if (!same_secret(*back->state, state)) return fail(stale_return_text("link", true));
    return records::Authorized{back->query};
}

Result<records::Authorized> calendar_authorize(const BrowserFlowEnv& env, std::string_view api_base,
                                               std::string_view token, std::string_view provider,
                                               const std::optional<std::string>& hint,
                                               const std::optional<std::string>& purpose,
                                               const std::optional<std::string>& want) {
    // An absent hint or want is sent as an explicit null, so the body has the same members every
    // time. The purpose is not sent; it just picks the door, and with it the path, the pages and
    // the timeout text.
    nlohmann::json body = {{"provider", std::string(provider)},
                           {"hint", hint ? nlohmann::json(*hint) : nlohmann::json(nullptr)},
                           {"want", want ? nlohmann::json(*want) : nlohmann::json(nullptr)}};
    auto back = authorize_provider(env, api_base, token, std::move(body), door_for_purpose(purpose));
    if (!back) return fail(back.error());
    return records::Authorized{back->query};
}

}  // namespace mivo::service
