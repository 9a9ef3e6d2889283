// Where the web engine keeps what the pages store (their local storage, which holds the sign-in's
// token and the files waiting to be sent) and its caches: $XDG_DATA_HOME/<name> and
// $XDG_CACHE_HOME/<name> (by default ~/.local/share/<name> and ~/.cache/<name>). Both are the
// person's alone: made 0700 whatever the umask, and a tree an older run left open to others is closed
// at start (folders 0700, files 0600). What the engine writes there later may be 0644: nobody else
// can reach it through the closed folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::shell {

struct WebStorageFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; none without a home.
std::optional<std::filesystem::path> user_cache_home();

// The two folders for `name`; none without a home.
std::optional<WebStorageFolders> web_storage_folders(std::string_view name);

// Makes both folders (0700) and closes them to others; the sentences of what could not be done
// (none when all went well). The engine starts either way.
std::vector<std::string> make_web_storage_private(const WebStorageFolders& folders);

}  // namespace mivo::shell
