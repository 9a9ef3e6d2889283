/*
 * Decides which service addresses are acceptable and prepares addresses for requests and logs.
 * Splitting is left to libcurl's URL parser, each call using a handle of its own, so no state is
 * shared. check_service_base first applies check_service_url, which in turn asks is_loopback_host
 * whether plain http may pass. The messages and log forms are built from chosen parts, because a
 * query may hold a secret.
 */
#include "service/http/url_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace mivo::http {
namespace {

// Lets unique_ptr release the parser handle on every early return.
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete.
struct CharFree {
    void operator()(char* p) const { curl_free(p); }
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes an unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Judges the text alone and resolves no name: apart from "localhost", a name that leads to this
// computer still gives false.
bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    // An IPv6 host in a URL stands in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

Status check_service_url(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return fail("the service address could not be read");
    const std::string text(url);
    // The explicit length 5 keeps the leading NUL in the set. A NUL in the address must be refused
    // here, since c_str() would show the parser only the text before it.
    if (text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return fail("the service address is not a valid URL");
    }
    char* raw_scheme = nullptr;
    char* raw_host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    std::unique_ptr<char, CharFree> scheme_p(raw_scheme);
    curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0);
    std::unique_ptr<char, CharFree> host_p(raw_host);
    // A part that could not be read leaves its pointer null.
    if (!raw_scheme || !raw_host || raw_host[0] == '\0') {
        return fail("the service address is not a valid URL");
    }
    const std::string scheme = lower(raw_scheme);
    if (scheme == "https") return {};
    if (scheme == "http" && is_loopback_host(raw_host)) return {};
    // Only scheme and host are repeated, leaving out any user name, path or query.
    return fail("the service address must use https (plain http only to this computer): " + scheme +
                "://" + raw_host);
}

Status check_service_base(std::string_view base) {
    if (auto ok = check_service_url(base); !ok) return ok;
    if (base.find_first_of("?#") == std::string_view::npos) return {};
    // The scheme and host as check_service_url read them: the rest may hold a secret.
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    // Stays as the wording if the address cannot be split a second time.
    std::string shown = "this address";
    if (u && curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) == CURLUE_OK) {
        char* raw_scheme = nullptr;
        char* raw_host = nullptr;
        curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
        std::unique_ptr<char, CharFree> scheme_p(raw_scheme);
        curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0);
        std::unique_ptr<char, CharFree> host_p(raw_host);
        if (raw_scheme && raw_host) shown = lower(raw_scheme) + "://" + raw_host;
    }
    return fail("the service address holds a query or a fragment (a \"?\" or \"#\"), which Mivo cannot put its "
                "paths after; give it without them: " + shown);
}

std::string percent_encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Everything else is encoded, "/" included, so this suits one path segment or query value
        // and not a whole path.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The two halves of the byte index the digits: 0xC3 gives "C" and "3", thus "%C3". `c`
            // must be unsigned for the shift to stay within 0 to 15.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string address_for_log(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    const std::string text(url);
    if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        auto part = [&](CURLUPart which) {
            char* raw = nullptr;
            curl_url_get(u.get(), which, &raw, 0);
            std::unique_ptr<char, CharFree> held(raw);
            return raw ? std::string(raw) : std::string();
        };
        const std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), port = part(CURLUPART_PORT);
        // User name, password, query and fragment are left out; a port appears only if the address
        // spells one out.
        if (!scheme.empty() && !host.empty()) return scheme + "://" + host + (port.empty() ? "" : ":" + port) + part(CURLUPART_PATH);
    }
    return text.substr(0, text.find_first_of("?#"));
}

std::string without_queries(std::string text) {
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string::npos) {
        // In running text an address is taken to end at a blank, a closing parenthesis, a quote or
        // a newline.
        const std::size_t end = text.find_first_of(" )\"'\n", at);
        const std::size_t q = text.find_first_of("?#", at);
        if (q != std::string::npos && (end == std::string::npos || q < end))
            text.erase(q, (end == std::string::npos ? text.size() : end) - q);
        // Steps past this "://" so it is not found again; the erased part lies behind it, so `at`
        // stays within the text.
        at += 3;
    }
    return text;
}

}  // namespace mivo::http
