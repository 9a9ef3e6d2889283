/*
 * Turns one failed HTTP exchange into two texts, a short line for the page and a fuller one for
 * the log. Both open with the same head word; the page line then takes a single sentence, while
 * the log line gathers the texts of the error and its causes. told_net_error produces both at
 * once, and log_failed_answer covers the other case, where an answer did arrive but its status is
 * no success.
 */
#include "service/client/net_errors.hpp"

#include <algorithm>

#include "core/runtime/log.hpp"
#include "service/client/upload_texts.hpp"
#include "service/http/status_reason.hpp"
#include "service/http/url_rules.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo {
namespace {

constexpr std::size_t kPieceLimit = 180;
constexpr std::size_t kLineLimit = 900;

std::string_view head_word(const http::Error& error) {
    if (error.kind == http::ErrorKind::Builder) return "could not be built";
    const auto& causes = error.causes;
    // The causes are searched for a connect failure before a timeout, so an error that carries
    // both marks reads "could not connect".
    if (std::any_of(causes.begin(), causes.end(), [](const auto& c) { return c.connect; })) {
        return "could not connect";
    }
    if (std::any_of(causes.begin(), causes.end(), [](const auto& c) { return c.timeout; })) {
        return "timed out";
    }
    return "no answer";
}

void append_piece(std::string& message, std::string_view text) {
    const std::string piece = http::cut_with_ellipsis(text, kPieceLimit);
    if (piece.empty()) return;
    // Compared after the cut and anywhere in the line: after the head word "timed out" a text
    // "timed out" is dropped, while "operation timed out" is added.
    if (message.find(piece) != std::string::npos) return;
    message += ": ";
    message += piece;
}

// "HTTP " right before an ASCII digit becomes "HTTP-"; occurrences never overlap.
void mark_status_numbers(std::string& message) {
    constexpr std::string_view needle = "HTTP ";
    std::size_t at = 0;
    while ((at = message.find(needle, at)) != std::string::npos) {
        const std::size_t after = at + needle.size();
        if (after < message.size() && message[after] >= '0' && message[after] <= '9') {
            // Offset 4 is the space, so "HTTP 502" becomes "HTTP-502". One byte replaces one,
            // which keeps the length limit that the caller applied before.
            message[at + 4] = '-';
        }
        at = after;
    }
}

}  // namespace

std::string describe_net_error(const http::Error& error) {
    std::string message(head_word(error));
    message += ": ";
    message += error.sentence.empty() ? http::fault_sentence(error.fault, error.status) : error.sentence;
    message = http::cut_with_ellipsis(message, kLineLimit);
    mark_status_numbers(message);
    return message;
}

std::string net_error_details(const http::Error& error) {
    std::string message(head_word(error));
    append_piece(message, error.description());
    for (const auto& cause : error.causes) append_piece(message, cause.text);
    return http::without_queries(http::cut_with_ellipsis(message, kLineLimit));
}

std::string told_net_error(std::string_view topic, const http::Error& error) {
    log_warning(topic, "the request failed: " + net_error_details(error));
    return describe_net_error(error);
}

void log_failed_answer(std::string_view topic, const http::Request& request, std::uint16_t status,
                       std::string_view body) {
    std::string line = "the request failed: " + request.method + " " + http::address_for_log(request.url) +
                       " answered HTTP " + http::status_with_reason(status);
    if (const std::string said = service::answer_words(body, kPieceLimit); !said.empty()) line += ": " + said;
    // The request's address was already reduced above; this pass is for URLs quoted in the
    // answer's words.
    log_warning(topic, http::without_queries(std::move(line)));
}

}  // namespace mivo
