/*
 * Turns a missing authorization code or a failed browser launch into the text to report, and lets
 * a present code through.
 */
#include "app/sign_in_texts.hpp"

namespace mivo::app {

Result<std::string> require_auth_code(std::optional<std::string> code) {
    if (!code) return fail(std::string(kNoAuthCode));
    return std::move(*code);
}

std::optional<std::string> browser_open_error_text(const Status& opened, std::string_view what) {
    if (opened) return std::nullopt;
    return "could not open a browser to " + std::string(what) + ": " + opened.error();
}

}  // namespace mivo::app
