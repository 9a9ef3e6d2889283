/*
 * Builds the strings that go into upload requests and turns refused answers into failures. For a
 * bad status, upload_http_error picks the kind, on which the caller's next step depends, and
 * status_text joins the wording, with the server's own words taken from answer_words. The rest are
 * conversions and checks that keep no state between calls: a number to a decimal, a name to its
 * header form, the shape of an id, the base address.
 */
#include "service/client/upload_texts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "service/http/status_reason.hpp"
#include "service/http/service_words.hpp"
#include "service/http/url_rules.hpp"

namespace mivo::service {
namespace {

constexpr std::size_t kBodyCut = 300;
constexpr std::size_t kConflictCut = 200;
// A JSON error answer is a few hundred bytes; a larger body is quoted as text without being parsed.
constexpr std::size_t kLargestErrorDocument = 64 * 1024;

// Every mismatch gives nothing, be it a value that is no object, a missing key or a member that is
// not a string, so lookups can be tried one after another. A discarded parse result counts as no
// object too.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The prefix in `words` must bring its own separator, as "upload failed: " does, because "HTTP "
// follows it directly.
std::string status_text(std::string_view words, std::uint16_t status, std::string_view body) {
    std::string out(words);
    out += "HTTP ";
    out += http::status_with_reason(status);
    const std::string said = answer_words(body, kBodyCut);
    // A redirect is no answer of the service's (the upload never follows one): its status line
    // alone, whatever a server wrote beside it, which the request's log line keeps.
    if (status >= 300 && status <= 399) return out;
    // An answer without words ends at its status: no colon that introduces nothing.
    if (!said.empty()) {
        out += ": ";
        out += said;
    }
    return out;
}

}  // namespace

std::string answer_words(std::string_view body, std::size_t max_bytes) {
    if (body.size() <= kLargestErrorDocument) {
        const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        std::optional<std::string> said = text_member(j, "error");
        if (!said) said = text_member(j, "message");
        if (!said && j.is_object()) {
            // Reached for a body such as {"error":{"message":"quota"}}: its "error" is no string
            // and it has no "message" of its own, so the inner one is taken.
            if (auto it = j.find("error"); it != j.end()) said = text_member(*it, "message");
        }
        if (said) return http::service_words(*said, max_bytes);
    }
    return http::service_words(body, max_bytes);
}

bool mentions_other_account(std::string_view body) {
    return body.find("belongs to another account") != std::string_view::npos;
}

std::string server_error_text(std::uint16_t status, std::string_view body) {
    return status_text("upload failed: ", status, body);
}

UploadFailure upload_http_error(std::uint16_t status, std::string_view body) {
    if (status == 413) return {FailureKind::TooLarge, status_text("upload rejected: ", status, body)};
    // 409 has to be settled before the general 4xx test below, which would make it Rejected and so
    // keep the upload from starting over.
    if (status == 409) {
        if (mentions_other_account(body)) return {FailureKind::Rejected, status_text("upload rejected: ", status, body)};
        return {FailureKind::Conflict, answer_words(body, kConflictCut)};
    }
    if (status >= 400 && status <= 499) return {FailureKind::Rejected, status_text("upload rejected: ", status, body)};
    return {FailureKind::Failed, server_error_text(status, body)};
}

std::string plain_decimal(double value) {
    if (!std::isfinite(value)) return "0";
    // Shortest round-trip digits in scientific form, then laid out without an exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    // Without its dot the mantissa is a plain run of digits: 61.25 is written 6.125e+01 and gives
    // "6125" with exponent 1.
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so the "+" that to_chars writes before an
    // exponent of zero or more is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    // Negative zero ends here as well, since its sign was split off above, and comes out without a
    // minus.
    if (digits == "0") return "0";
    if (negative) out += '-';
    // The exponent tells where the point falls among the digits. 61.25 has point 2 and splits into
    // "61" and "25"; 3600 is "36" with point 4 and gets two zeros appended; 0.0000001 is "1" with
    // point -6 and gets "0." and six zeros in front.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string audio_upload_query(const records::UploadRequest& request) {
    std::string q = "interruptions=" + std::to_string(request.interruptions);
    if (request.duration_sec) q += "&durationSec=" + plain_decimal(*request.duration_sec);
    if (request.wall_clock_sec) q += "&wallClockSec=" + plain_decimal(*request.wall_clock_sec);
    q += "&client=" + http::percent_encode_component(request.client);
    return q;
}

std::string encode_name_header(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // char may be signed; the unsigned form keeps c >> 4 between 0 and 15 for bytes from 0x80
        // up, so the index into hex stays in range. The UTF-8 bytes C3 A9 become "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
                          c == '(' || c == ')';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_minted_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Addresses that differ only in trailing slashes become one string, which matters because
// TakenPieces compares the base exactly when it decides whether a record still applies.
std::string trim_base(std::string_view api_base) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return std::string(api_base);
}

Status check_base(std::string_view base, std::string_view prefix) {
    auto ok = http::check_service_base(base);
    if (!ok) return fail(std::string(prefix) + ok.error());
    return {};
}

std::string id_segment(std::string_view id) { return http::percent_encode_component(id); }

}  // namespace mivo::service
