// The process's open-file limit: a local process that opens many connections to the program's doors
// must not leave it without descriptors for its own files, so the soft limit goes up to the hard one.
#pragma once
#include <cstdint>

#include "core/runtime/result.hpp"

namespace mivo {

// Raises the soft RLIMIT_NOFILE to the hard one; gives the soft limit in force afterwards.
Result<std::uint64_t> raise_open_file_limit();

}  // namespace mivo
