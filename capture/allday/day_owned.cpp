#include "capture/allday/day_owned.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/runtime/data_dir.hpp"

namespace mivo::allday {
namespace fs = std::filesystem;
namespace {

// The part of `path` below `folder`; none when it does not lie inside it (or is the folder itself).
std::optional<fs::path> below(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    if (rest.empty()) return std::nullopt;
    return rest;
}

// The meeting whose files `rest` (a path below the meetings folder) names: "<id>.ogg", or anything
// under "segments/<id>".
std::optional<std::string> meeting_of(const fs::path& rest) {
    auto it = rest.begin();
    if (it == rest.end()) return std::nullopt;
    if (*it == data_names::kSegments) {
        if (++it == rest.end()) return std::nullopt;
        return it->string();
    }
    if (std::next(it) != rest.end() || rest.extension() != ".ogg") return std::nullopt;
    return rest.stem().string();
}

}  // namespace

bool day_owns(const DayState& days, const fs::path& file) {
    if (!days.day_folder) return false;
    std::error_code ec;
    const fs::path day = fs::weakly_canonical(*days.day_folder, ec);
    if (ec) return false;
    const fs::path path = fs::weakly_canonical(file, ec);
    if (ec) return false;
    if (path == day) return true;
    const auto rest = below(day, path);
    if (!rest) return false;
    const auto inside_meetings = below(fs::path(data_names::kMeetings), *rest);
    if (!inside_meetings) return true;  // the journal, the pieces, anything else of the day's
    const auto id = meeting_of(*inside_meetings);
    if (!id) return true;
    return std::any_of(days.plan.closed.begin(), days.plan.closed.end(), [&](const Meeting& m) { return m.id == *id; });
}

}  // namespace mivo::allday
