// Whether the outside assistant application that the main page links to has registered its URL
// scheme in the desktop's MIME associations (the page asks with `opens_scheme`).
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mivo::dictation {

// Whether the scheme has a handler in the desktop's MIME associations: only "claude" is asked about
// (any other scheme: none). `folders` are the application folders searched for "mimeapps.list" and
// "mimeinfo.cache"; by default the XDG configuration and data folders.
std::optional<bool> url_scheme_registered(std::string_view scheme,
                                          const std::optional<std::vector<std::filesystem::path>>& folders = {});

}  // namespace mivo::dictation
