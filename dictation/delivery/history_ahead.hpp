// The dictation history read ahead of the pages: at the program's start the journal is folded into
// the kept index and its listing put in order, on the blocking pool and while the windows are being
// built, so that the Dictation tab's first rows (and the first look at what waits to be sent) cost
// only their own answer, however long the journal is.
#pragma once
#include <filesystem>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

// Folds the journal of `data` into the kept index and puts its listing in order, as the first
// listing would, writing no answer. A missing journal reads as an empty one.
Status read_history_now(const std::filesystem::path& data);

// The same on `pool`, returning at once; a failure is said on stderr (the page's first listing
// meets it again and says it there). False when the pool takes no work (the first listing then
// reads the journal itself).
bool read_history_ahead(BlockingPool& pool, std::filesystem::path data);

}  // namespace mivo::dictation
