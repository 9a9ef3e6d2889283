// The data and runtime folders by the XDG rules, their private creation, and the inside-a-folder check.
#include "core/runtime/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mivo {

namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path; relative or empty values are ignored.
const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return nullptr;
    return v;
}

Result<fs::path> home_dir() {
    if (const char* h = absolute_env("HOME")) return fs::path(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return fail("no home folder was found for the data folder (HOME is not set)");
}

// mkdir -p with mode 0700 for every folder it makes.
Status make_dirs(const fs::path& dir) {
    fs::path sofar;
    for (const fs::path& part : dir) {
        sofar /= part;
        if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("could not create the folder \"" + sofar.string() + "\": " + std::strerror(errno));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return fail("could not create the folder \"" + dir.string() + "\": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail("\"" + dir.string() + "\" exists and is not a folder");
    return {};
}

}  // namespace

Result<fs::path> data_dir() {
    if (const char* x = absolute_env("XDG_DATA_HOME")) return fs::path(x) / kAppIdentifier;
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / ".local" / "share" / kAppIdentifier;
}

fs::path runtime_dir() {
    if (const char* x = absolute_env("XDG_RUNTIME_DIR")) return fs::path(x) / kAppIdentifier;
    return fs::path("/tmp") / (std::string(kAppIdentifier) + "-" + std::to_string(::getuid()));
}

Status ensure_private_dir(const fs::path& dir) {
    if (auto made = make_dirs(dir); !made) return made;
    // The folder may have been made by someone else beforehand (in a shared /tmp, on purpose):
    // use it only when it is ours and nobody else can reach into it.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return fail("could not inspect the folder \"" + dir.string() + "\": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail("\"" + dir.string() + "\" is a link or a file, not a folder");
    if (st.st_uid != ::getuid()) return fail("the folder \"" + dir.string() + "\" belongs to another user");
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0) {
            return fail("could not close the folder \"" + dir.string() + "\" to other users: " + std::strerror(errno));
        }
    }
    return {};
}

Result<fs::path> ensure_data_dir() {
    auto dir = data_dir();
    if (!dir) return dir;
    if (auto made = make_dirs(*dir); !made) return fail(made.error());
    return dir;
}

Result<fs::path> ensure_runtime_dir() {
    fs::path dir = runtime_dir();
    if (auto made = ensure_private_dir(dir); !made) return fail(made.error());
    return dir;
}

fs::path recordings_dir(const fs::path& data) { return data / data_names::kRecordings; }
fs::path allday_dir(const fs::path& data) { return recordings_dir(data) / data_names::kAllDay; }
fs::path allday_pieces_dir(const fs::path& data) { return allday_dir(data) / data_names::kPieces; }
fs::path allday_meetings_dir(const fs::path& data) { return allday_dir(data) / data_names::kMeetings; }
fs::path allday_segments_dir(const fs::path& data) { return allday_dir(data) / data_names::kSegments; }
fs::path day_journal_path(const fs::path& data) { return allday_dir(data) / data_names::kDayJournal; }
fs::path last_words_dir(const fs::path& data) { return recordings_dir(data) / data_names::kLastWords; }
fs::path dictations_dir(const fs::path& data) { return data / data_names::kDictations; }
fs::path dictation_journal_path(const fs::path& data) { return data / data_names::kDictationJournal; }
fs::path imports_dir(const fs::path& data) { return data / data_names::kImports; }
fs::path uploads_dir(const fs::path& data) { return data / data_names::kUploads; }

bool path_inside(const fs::path& base, const fs::path& p) {
    if (base.empty() || p.empty()) return false;
    std::error_code ec;
    // weakly_canonical resolves the links of the existing leading parts and folds "." and "..";
    // lexically_normal folds what is left in the part that does not exist. Folding can bring an
    // existing link into the leading part ("missing/../link"), so resolve again until nothing changes.
    auto resolve = [&ec](const fs::path& in) {
        fs::path cur = fs::weakly_canonical(in, ec).lexically_normal();
        for (int round = 0; round < 8 && !ec; ++round) {
            fs::path next = fs::weakly_canonical(cur, ec).lexically_normal();
            if (next == cur) return cur;
            cur = std::move(next);
        }
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return cur;
    };
    const fs::path b = resolve(base);
    if (ec) return false;
    const fs::path q = resolve(p);
    if (ec) return false;
    auto bi = b.begin();
    auto qi = q.begin();
    for (; bi != b.end(); ++bi, ++qi) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // base written with a trailing "/"
        if (qi == q.end() || *bi != *qi) return false;
    }
    // Something must follow, and nothing after the base may climb back out.
    bool any = false;
    for (; qi != q.end(); ++qi) {
        if (qi->empty() || *qi == ".") continue;
        if (*qi == "..") return false;
        any = true;
    }
    return any;
}

}  // namespace mivo
