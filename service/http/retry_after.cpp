/*
 * Reads the wait a busy service asks for, and finds a header in an answer. Neither function reads
 * the clock or keeps state: the caller passes the current time.
 */
#include "service/http/retry_after.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace mivo::http {

std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix_s) {
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Nine digits reach at most 999999999, so stoull cannot throw; ten digits give none, even
        // "0000000005".
        if (value.size() > 9) return std::nullopt;
        return std::stoull(std::string(value));
    }
    // A date names a weekday or a month: a text without letters is none.
    if (std::none_of(value.begin(), value.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) return std::nullopt;
    const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
    if (at == -1) return std::nullopt;
    const std::int64_t left = static_cast<std::int64_t>(at) - now_unix_s;
    // A date already past means no wait, not an unreadable value: 60 seconds ago gives 0.
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size() ||
            !std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        std::string_view v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        // The view points into `headers`, so it must not outlive them or a change to them.
        return v;
    }
    return std::nullopt;
}

}  // namespace mivo::http
