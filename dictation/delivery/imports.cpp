#include "dictation/delivery/imports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/runtime/data_dir.hpp"
#include "dictation/engine/journal.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace fs = std::filesystem;

Result<fs::path> imports_dir_created(const Result<fs::path>& data) {
    if (!data) return fail("no data folder for мив: " + data.error());
    fs::path folder = imports_dir(*data);
    std::error_code ec;
    make_private_folders(folder, ec);
    if (ec) return fail(folder.string() + ": " + os_error_text(ec.value()));
    return folder;
}

void prune_old_files(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code e;
        auto status = entry.symlink_status(e);
        if (e || status.type() != fs::file_type::regular) continue;  // folders and links stay
        auto written = entry.last_write_time(e);
        if (e || written > now) continue;
        if (now - written <= std::chrono::seconds(172'800)) continue;
        fs::remove(entry.path(), e);
    }
}

Status discard_import_file(const fs::path& imports, std::string_view path) {
    std::error_code ec;
    const fs::path base = fs::canonical(imports, ec);
    if (ec) return {};
    const fs::path target = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return {};
    if (!target.has_parent_path() || target.parent_path() != base) return {};
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // The canonical path is the one checked, so it is the one deleted: a link swapped in for the
    // given path meanwhile cannot redirect the deletion.
    if (::unlink(target.c_str()) != 0) return fail(std::string(path) + ": " + os_error_text(errno));
    return {};
}

namespace {

std::vector<fs::path> default_application_folders() {
    std::vector<fs::path> out;
    auto env_or = [](const char* name, const std::string& fallback) {
        const char* v = std::getenv(name);
        return std::string(v && *v ? v : fallback);
    };
    const char* home = std::getenv("HOME");
    const std::string h = home ? home : "";
    out.emplace_back(env_or("XDG_CONFIG_HOME", h + "/.config"));
    std::string dirs = env_or("XDG_CONFIG_DIRS", "/etc/xdg");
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
        if (line.rfind(key, 0) == 0 && line.find_first_not_of("; \t", key.size()) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<bool> url_scheme_registered(std::string_view scheme,
                                          const std::optional<std::vector<fs::path>>& folders) {
    if (scheme != "claude") return std::nullopt;
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    for (const auto& folder : folders ? *folders : default_application_folders())
        for (const char* name : {"mimeapps.list", "mimeinfo.cache"})
            if (lists_handler(folder / name, mime)) return true;
    return false;
}

}  // namespace mivo::dictation
