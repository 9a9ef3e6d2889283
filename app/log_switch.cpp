#include "app/log_switch.hpp"

#include <array>

#include "core/runtime/said_value.hpp"

namespace mivo::app {

namespace {

// Each part of the program logs under one of these (docs/running.md, The log, says what each covers).
constexpr std::array<std::string_view, 21> kTopics{
    "app",     "shell",   "bridge",    "launch",   "window", "tray",   "audio",
    "sim",     "input",   "capture",   "allday",   "scan",   "dictation", "delivery",
    "sound",   "signin",  "upload",    "opener",   "session", "updater", "thread",
};

}  // namespace

std::span<const std::string_view> log_topics() { return kTopics; }

LogSwitch log_switch(const char* value) {
    if (!value) return {};
    const std::string_view v = value;
    if (v.empty()) return {{}, "MIVO_LOG is set but empty; printing errors, warnings and info of every topic"};
    auto filter = parse_log_filter(v, kTopics);
    if (!filter) return {{}, "MIVO_LOG is " + said_value(v) + ", but " + filter.error() + "; printing errors, warnings and info of every topic instead"};
    return {std::move(*filter), std::nullopt};
}

}  // namespace mivo::app
