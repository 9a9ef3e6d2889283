/*
 * Looks for a URL scheme's handler by reading the desktop's association files as plain text. The
 * folders come from the caller or are built from the XDG environment variables, and the search
 * stops at the first file that lists a handler.
 */
#include "dictation/delivery/url_scheme.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace mivo::dictation {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> default_application_folders() {
    std::vector<fs::path> out;
    // A variable that is set but empty counts as unset and gives the fallback.
    auto env_or = [](const char* name, const std::string& fallback) {
        const char* v = std::getenv(name);
        return std::string(v && *v ? v : fallback);
    };
    const char* home = std::getenv("HOME");
    const std::string h = home ? home : "";
    out.emplace_back(env_or("XDG_CONFIG_HOME", h + "/.config"));
    std::string dirs = env_or("XDG_CONFIG_DIRS", "/etc/xdg");
    // Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b". The last part has no
    // colon after it and ends the loop.
    for (std::size_t pos = 0; pos <= dirs.size();) {
        std::size_t colon = dirs.find(':', pos);
        std::string d = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!d.empty()) out.emplace_back(d);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    out.emplace_back(fs::path(env_or("XDG_DATA_HOME", h + "/.local/share")) / "applications");
    dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (std::size_t pos = 0; pos <= dirs.size();) {
        std::size_t colon = dirs.find(':', pos);
        std::string d = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!d.empty()) out.emplace_back(fs::path(d) / "applications");
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return out;
}

// Whether an association file lists a non-empty handler for the MIME type.
bool lists_handler(const fs::path& file, const std::string& mime) {
    std::ifstream in(file);
    std::string line;
    const std::string key = mime + "=";
    while (std::getline(in, line)) {
        // The key must open the line, "=" included, so a longer scheme name doesn't match. A value
        // of only semicolons and blanks names no handler: "x-scheme-handler/claude=;" is passed
        // over.
        if (line.rfind(key, 0) == 0 && line.find_first_not_of("; \t", key.size()) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<bool> url_scheme_registered(std::string_view scheme,
                                          const std::optional<std::vector<fs::path>>& folders) {
    // None means the scheme is not looked up at all, unlike false, which means that no handler was
    // found.
    if (scheme != "claude") return std::nullopt;
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    // An empty list given by the caller searches nothing and gives false; only an absent one
    // brings in the defaults. A file that cannot be opened yields no lines and counts as having no
    // handler.
    for (const auto& folder : folders ? *folders : default_application_folders())
        for (const char* name : {"mimeapps.list", "mimeinfo.cache"})
            if (lists_handler(folder / name, mime)) return true;
    return false;
}

}  // namespace mivo::dictation
