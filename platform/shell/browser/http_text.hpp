// Small text rules of the browser shell's HTTP side: request targets, query values, encodings,
// and placing the init scripts in a page.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::shell::http_text {

// The path of a request target, without query and fragment ("/index.html?window=main" -> "/index.html").
std::string_view path_of(std::string_view target);
// The first value of a query key, percent-decoded; nothing when absent or badly encoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);
std::string percent_encode(std::string_view text);
// Whether an Accept-Encoding header admits "br" (a q of 0 refuses it).
bool accepts_brotli(std::string_view accept_encoding);
// The page with the scripts placed before its first script: right after <head ...>, else after
// <html ...>, else at the very start. "</script" and "<!--" inside a script are escaped.
std::string with_init_scripts(std::string_view html, const std::vector<std::string>& scripts);

// The browser shell's own first script. The pages pick their surface from the user agent, and the
// program's web views present the Windows one; a browser on another system shows its own user agent,
// so this presents the page a user agent whose platform part says Windows (the rest of the browser's
// text and every other property stay the browser's own). Nothing changes where it says so already.
std::string_view windows_surface_script();

}  // namespace mivo::shell::http_text
