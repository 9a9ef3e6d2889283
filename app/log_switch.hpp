// MIVO_LOG chooses what the log prints: "capture:debug,*:warning" (log_filter.hpp). Unset: errors,
// warnings and info of every topic. A value that is refused (empty, or naming a level or topic that
// does not exist) is said in one line that names it, and the default holds, as for the other switches.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/log_filter.hpp"

namespace mivo::app {

// Every topic the program logs under, in the order the refusal lists them.
std::span<const std::string_view> log_topics();

struct LogSwitch {
    LogFilter filter;                 // the default where the value was refused
    std::optional<std::string> note;  // the warning line about a refused value
};

// MIVO_LOG's value (null: unset) read into a filter.
LogSwitch log_switch(const char* value);

}  // namespace mivo::app
