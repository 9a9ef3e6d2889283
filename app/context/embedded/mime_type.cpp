/*
 * Looks up a content type by the text after the last dot in a key's last path segment, falling
 * back to a generic binary type.
 */
#include "app/context/embedded/mime_type.hpp"

#include <array>
#include <utility>

namespace mivo::ui {

std::string_view mime_type_for(std::string_view key) {
    // The array size is the number of rows; adding a row without raising it does not compile.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
    }};
    // Cutting at the last slash first keeps dots in folder names out: "/v1.js/readme" gives
    // "readme", which has no extension.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
        const std::string_view ext = name.substr(dot + 1);
        for (const auto& [e, type] : kTypes) {
            // Case counts, so "PNG" matches no row and gets the default.
            if (e == ext) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace mivo::ui
