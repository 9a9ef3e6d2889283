// Runs a short-lived tool and gathers its standard output, within a time limit.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"

namespace mivo::lastwords {

struct ChildOutput {
    int exit_code = -1;
    std::string out;
};

// Starts `program` (looked up on PATH when it holds no "/") with `args`, standard input and error on
// /dev/null and standard output read by a thread of its own. Polls the child every 50 ms; once more
// than `limit` has passed it kills and reaps the child and gives nothing. Nothing as well when the
// child cannot be started or the output could not be read. No shell is involved.
std::optional<ChildOutput> run_child_for_output(Clock& clock, const std::string& program,
                                                const std::vector<std::string>& args, Nanos limit);

}  // namespace mivo::lastwords
