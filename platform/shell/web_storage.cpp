// The web engine's two folders, private to the person.
#include "platform/shell/web_storage.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/runtime/private_files.hpp"
#include "platform/shell/app_icon.hpp"

namespace mivo::shell {

// A relative or empty variable counts as unset. The account database comes last, for a process
// without a usable HOME, and its path is copied at once because a later getpwuid call may
// overwrite the record.
std::optional<std::filesystem::path> user_cache_home() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".cache";
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir) / ".cache";
    return std::nullopt;
}

std::optional<WebStorageFolders> web_storage_folders(std::string_view name) {
    auto data = user_data_home();
    auto cache = user_cache_home();
    // An empty name would make the two folders the data and cache homes themselves, and
    // make_web_storage_private would then close those to others.
    if (!data || !cache || name.empty()) return std::nullopt;
    return WebStorageFolders{*data / std::string(name), *cache / std::string(name)};
}

std::vector<std::string> make_web_storage_private(const WebStorageFolders& folders) {
    std::vector<std::string> trouble;
    // Each folder is handled on its own, so trouble with the first does not keep the second from
    // being closed. A folder that could not be made is not closed either.
    for (const auto& [folder, what] : {std::pair{&folders.data, "the pages' storage"}, std::pair{&folders.cache, "the web engine's cache"}}) {
        std::error_code ec;
        make_private_folders(*folder, ec);
        if (ec) {
            trouble.push_back("could not make the folder of " + std::string(what) + " \"" + folder->string() + "\": " + ec.message());
            continue;
        }
        if (auto closed = close_to_others(*folder); !closed) trouble.push_back(closed.error());
    }
    return trouble;
}

}  // namespace mivo::shell
