/*
 * Works out where a recording's files lie and which paths may be used. The naming half splits file
 * names into stem and extension, from which it derives the segments folder, the stream numbers and
 * the order of the files. The other half keeps the set of files picked in this run and checks
 * paths against it and the data folder. Picked files are compared by a canonical key, so different
 * spellings of a path can meet in one entry.
 */
#include "service/client/local_paths.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/json/utf8.hpp"
#include "service/http/utf8_text.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/decimal.hpp"

namespace mivo::service {
namespace fs = std::filesystem;
namespace {

// The last component's name; none for "", ".", ".." and roots.
std::optional<std::string> file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Cuts at the last dot only: "talk.one.m4a" gives "talk.one". A name whose only dot comes first,
// such as ".notes", is all stem.
std::optional<std::string> stem_of(const fs::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

// Folds only A to Z, independent of the locale, so "M4A" matches "m4a" and bytes of other letters
// must be equal.
bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}


}  // namespace

// Without the dot: "talk.m4a" gives "m4a". A name ending in a dot gives an empty extension, which
// is not the same as none.
std::optional<std::string> file_extension(const fs::path& path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name->substr(dot + 1);
    if (!json::valid_utf8(ext)) return std::nullopt;
    return ext;
}

// "/rec/talk.m4a" gives "/rec/segments/talk". The folder is only named here and need not exist.
std::optional<fs::path> stretch_folder(const fs::path& recording) {
    auto stem = stem_of(recording);
    if (!stem || !json::valid_utf8(*stem)) return std::nullopt;
    if (recording.has_root_path() && recording.relative_path().empty()) return std::nullopt;
    return recording.parent_path() / "segments" / *stem;
}

std::optional<std::uint32_t> stretch_number(const fs::path& file) {
    auto stem = stem_of(file);
    if (!stem || !json::valid_utf8(*stem) || *stem == "merged") return std::nullopt;
    // A stem that is not a number means the recording's own file, which is stream 0; "3.m4a" is
    // stream 3.
    return parse_u32_decimal(*stem).value_or(0);
}

// The result is either the merged file alone, or the recording itself followed by its numbered
// pieces in rising order. The recording is listed without checking that it exists.
Result<std::vector<fs::path>> list_recording_files(const std::string& recording) {
    const fs::path path(recording);
    std::vector<fs::path> alone{path};
    auto ext = file_extension(path);
    if (!ext) return alone;
    auto folder = stretch_folder(path);
    if (!folder) return alone;

    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) {
        // No folder simply means no pieces. Other errors are reported, because treating them the
        // same way would silently drop sound.
        if (ec == std::errc::no_such_file_or_directory) return alone;
        return fail("cannot read the pieces of " + recording + ": " + ec.message());
    }
    std::optional<fs::path> merged;
    std::vector<std::pair<std::uint32_t, fs::path>> numbered;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        auto entry_ext = file_extension(entry);
        if (!entry_ext || !same_ascii_case(*entry_ext, *ext)) continue;
        auto stem = stem_of(entry);
        if (!stem || !json::valid_utf8(*stem)) continue;
        if (*stem == "merged") {
            merged = entry;
        } else if (auto n = parse_u32_decimal(*stem)) {
            numbered.emplace_back(*n, entry);
        }
    }
    // A failed increment also ends the loop, so the error has to be checked here or a partly read
    // folder would pass for a full one.
    if (ec) return fail("cannot read the pieces of " + recording + ": " + ec.message());
    if (merged) return std::vector<fs::path>{*merged};
    // Sorted by value and not by name, so 2 comes before 10.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, p] : numbered) alone.push_back(std::move(p));
    return alone;
}

// Rebuilds a path from its first "/Library/" under the current home: "/Users/a/Library/x.m4a" with
// HOME "/Users/b/" becomes "/Users/b/Library/x.m4a". There is no result when that gives the same
// path again, so callers do not retry the file that just failed.
std::optional<std::string> relocated_path(std::string_view path) {
    const auto at = path.find("/Library/");
    if (at == std::string_view::npos) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (!home || !json::valid_utf8(home)) return std::nullopt;
    std::string_view trimmed(home);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string candidate(trimmed);
    candidate += '/';
    candidate += path.substr(at + 1);
    if (candidate == path) return std::nullopt;
    return candidate;
}

namespace {
// add and the lookups must all use this key, or a picked file would not be found again.
// weakly_canonical also accepts a path whose last parts do not exist; if resolving fails, the key
// falls back to tidying the text of the path.
std::string canonical_key(const fs::path& file) {
    std::error_code ec;
    fs::path abs = fs::absolute(file, ec);
    if (ec) return file.lexically_normal().string();
    fs::path p = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal().string() : p.string();
}
}  // namespace

void PickedFiles::add(const fs::path& file, std::optional<FileStamp> judged) {
    // Made before the lock is taken, as it touches the file system and would keep other threads
    // waiting.
    std::string key = canonical_key(file);
    std::lock_guard lk(lock_);
    // Picked again without a judgement (to attach it), a file keeps the stamp its sound was judged at.
    auto& slot = files_[std::move(key)];
    if (judged) slot = judged;
}

bool PickedFiles::contains(const fs::path& file) const {
    const std::string key = canonical_key(file);
    std::lock_guard lk(lock_);
    return files_.count(key) != 0;
}

// Empty both for a file that was not picked and for one picked without a judgement; contains tells
// the two apart.
std::optional<FileStamp> PickedFiles::judged_stamp(const fs::path& file) const {
    const std::string key = canonical_key(file);
    std::lock_guard lk(lock_);
    auto it = files_.find(key);
    return it == files_.end() ? std::nullopt : it->second;
}

// Refuses only when there is a recorded stamp and a current one that differs from it.
Status check_still_judged(const PickedFiles& picked, const fs::path& file) {
    const auto judged = picked.judged_stamp(file);
    if (!judged) return {};
    const auto now = stamp_of(file);
    if (!now || *now == *judged) return {};
    return fail("refused: " + file.string() + " changed after Mivo checked its sound (" + std::to_string(judged->bytes) +
                " bytes then, " + std::to_string(now->bytes) +
                " bytes now), so what would be sent is not what was checked; import it again to send it as it is now");
}

void PickedFiles::clear() {
    std::lock_guard lk(lock_);
    files_.clear();
}

// One set for the whole process, made on first use.
PickedFiles& picked_files() {
    static PickedFiles files;
    return files;
}

Status check_recording_path(const fs::path& data, std::string_view path) {
    // An empty path is refused outright and never reaches path_inside.
    if (!path.empty() && path_inside(data, fs::path(path))) return {};
    return fail("refused: " + std::string(path) + " lies outside Mivo's data folder");
}

Status check_attachment_path(const fs::path& data, const PickedFiles& picked, std::string_view path) {
    if (auto where = check_upload_path(data, picked, path); !where) return fail(where.error());
    return {};
}

// The data folder is tried first, so a file that lies inside it and was also picked is reported as
// DataFolder.
Result<UploadSource> check_upload_path(const fs::path& data, const PickedFiles& picked, std::string_view path) {
    if (!path.empty() && path_inside(data, fs::path(path))) return UploadSource::DataFolder;
    if (!path.empty() && picked.contains(fs::path(path))) return UploadSource::Picked;
    return fail("refused: " + std::string(path) + " is neither inside Mivo's data folder nor a file picked in this run");
}

}  // namespace mivo::service
