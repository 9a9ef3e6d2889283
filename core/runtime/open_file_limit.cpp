/*
 * Lifts the soft limit on open files to the hard limit, which a process may do without privileges.
 * When the two are equal already, nothing is set and the current value is returned; a failed
 * system call becomes a sentence with its reason.
 */
#include "core/runtime/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mivo {

Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fail(std::string("could not read the open-file limit: ") + std::strerror(errno));
    if (limit.rlim_cur == limit.rlim_max) return std::uint64_t(limit.rlim_cur);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fail("could not raise the open-file limit from " + std::to_string(before) + " to " +
                    std::to_string(limit.rlim_max) + ": " + std::strerror(errno));
    return std::uint64_t(limit.rlim_cur);
}

}  // namespace mivo
