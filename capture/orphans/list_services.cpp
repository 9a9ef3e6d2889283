/*
 * Lists a folder with lstat data and reduces lists of paths and records to the names the left-over
 * scan compares. The functions keep no state and preserve input order, and duplicates in the input
 * stay in the output.
 */
#include "capture/orphans/list_services.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/json/utf8.hpp"
#include "capture/lastwords/path_text.hpp"

namespace mivo::orphans {

namespace fs = std::filesystem;

std::vector<std::string> summarize_reason_counts(const std::vector<std::pair<std::string_view, std::uint32_t>>& pairs) {
    std::vector<std::string> out;
    for (const auto& [word, count] : pairs)
        if (count != 0) out.push_back(std::to_string(count) + " " + std::string(word));
    return out;
}

Result<std::vector<DirEntry>> readable_dir_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    std::vector<DirEntry> out;
    // An error while stepping ends the loop, and the entries gathered so far are still returned as
    // a success. Only a failure to open the folder fails the call.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat describes the link itself, so a link to a regular file is reported as a symlink
        // and not as its target.
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone or unreadable: skipped
        DirEntry e;
        e.path = it->path();
        if (S_ISREG(st.st_mode)) e.type = fs::file_type::regular;
        else if (S_ISDIR(st.st_mode)) e.type = fs::file_type::directory;
        else if (S_ISLNK(st.st_mode)) e.type = fs::file_type::symlink;
        else e.type = fs::file_type::unknown;
        e.bytes = static_cast<std::uint64_t>(st.st_size);
        e.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        e.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> held_file_names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        const fs::path path(p);
        // A path that ends in a slash has no file name and is passed over. "." and ".." do count
        // as file names for the library, hence the separate check below.
        if (!path.has_filename()) continue;
        const std::string name = path.filename().native();
        if (name == "." || name == "..") continue;
        out.push_back(name);
    }
    return out;
}

// The scan subtracts these names from its inventory to find the notes worth keeping.
std::vector<std::string> complete_orphan_names(const std::vector<records::OrphanFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
        if (f.sealed) out.push_back(f.name);
    return out;
}

// With paths rec/a.ogg and rec/b.ogg and the name a, only b comes back. The comparison is on exact
// bytes.
std::vector<std::string> file_stems_not_in(const std::vector<std::string>& paths, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        auto stem = lastwords::file_stem_bytes(fs::path(p));
        if (!stem || !json::valid_utf8(*stem)) continue;
        bool named = false;
        for (const std::string& n : names) named = named || n == *stem;
        if (!named) out.push_back(std::move(*stem));
    }
    return out;
}

}  // namespace mivo::orphans
