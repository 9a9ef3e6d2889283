/*
 * Cuts the scheme and authority out of an address and compares them whole with an expected origin.
 */
#include "platform/shell/page_origin.hpp"

namespace mivo::shell {

std::optional<std::string> origin_of(std::string_view uri) {
    auto sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string scheme;
    for (char c : uri.substr(0, sep)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.';
        if (!ok) return std::nullopt;
        scheme.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    std::string_view rest = uri.substr(sep + 3);
    // With none of these characters, end is npos and the authority runs to the end.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos)
        return std::nullopt;
    return scheme + "://" + std::string(authority);
}

bool page_from_origin(std::string_view uri, std::string_view origin) {
    auto o = origin_of(uri);
    if (!o || *o != origin) return false;
    return uri.size() > o->size() && uri[o->size()] == '/';
}

}  // namespace mivo::shell
