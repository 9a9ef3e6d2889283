// What all-day capture still owns in its day folder: everything, except a placed meeting's files once
// the pages have acknowledged it (it has left the plan's closed meetings). The pieces (written, judged
// or held), the journal and every meeting not yet acknowledged stay all-day's, and no command of the
// pages may delete them.
#pragma once
#include <filesystem>

#include "capture/allday/day_store.hpp"

namespace mivo::allday {

// Whether `file` is one of the day's own files. Both the day folder and the file are compared in
// their absolute form with "." and ".." and links resolved; false while the day folder is not known.
bool day_owns(const DayState& days, const std::filesystem::path& file);

}  // namespace mivo::allday
