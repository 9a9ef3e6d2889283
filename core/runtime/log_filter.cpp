// Reading a log setting: split by commas, each entry into topic and level, all or nothing.
#include "core/runtime/log_filter.hpp"

#include <algorithm>
#include <array>

#include "core/runtime/said_value.hpp"

namespace mivo {

namespace {

// Indexed by the value of LogLevel, in both directions, so the order here must stay that of the
// enum.
constexpr std::array<std::string_view, 4> kLevelNames{"error", "warning", "info", "debug"};

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    // Text of spaces alone gives an empty view, which the parser then refuses as an empty entry.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// "a, b, c" and "a and b" lists for the refusals.
template <class Names>
std::string listed(const Names& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name is joined by "and", the others by commas: "error, warning, info and
        // debug".
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

Result<LogLevel> level_named(std::string_view name) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    return fail("the level " + said_value(name) + " is none of " + listed(kLevelNames));
}

}  // namespace

std::string_view log_level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

LogLevel LogFilter::level_of(std::string_view topic) const {
    for (const auto& [name, level] : topics)
        if (name == topic) return level;
    return fallback;
}

bool LogFilter::passes(LogLevel level, std::string_view topic) const {
    // A lower value is more severe: with a topic at warning (1), info (2) is dropped.
    return level == LogLevel::error || level <= level_of(topic);
}

Result<LogFilter> parse_log_filter(std::string_view setting, std::span<const std::string_view> known) {
    LogFilter filter;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = setting.find(',', at);
        // In "capture:debug,*:warning" the comma is at 13, so the first entry is characters 0 to
        // 12 and the next search starts at 14.
        const std::string_view entry = trimmed(setting.substr(at, comma == std::string_view::npos ? setting.npos : comma - at));
        // An empty setting ends here too, and so does a trailing comma, which leaves an empty last
        // entry.
        if (entry.empty()) return fail("it holds an empty entry");
        const std::size_t colon = entry.find(':');
        const std::string_view topic = colon == std::string_view::npos ? "*" : trimmed(entry.substr(0, colon));
        // Only the first colon splits: "a:b:debug" asks for a level "b:debug" and is refused.
        auto level = level_named(colon == std::string_view::npos ? entry : trimmed(entry.substr(colon + 1)));
        if (!level) return fail(level.error());
        // Tested before the search in known, so "*" need not be listed there.
        if (topic == "*") {
            filter.fallback = *level;
        } else if (std::find(known.begin(), known.end(), topic) == known.end()) {
            return fail("the topic " + said_value(topic) + " is none of " + listed(known));
        } else {
            // Overwriting keeps each topic once; level_of returns the first match, so a second
            // entry for the same topic would never be seen.
            auto same = std::find_if(filter.topics.begin(), filter.topics.end(), [&](const auto& t) { return t.first == topic; });
            if (same != filter.topics.end())
                same->second = *level;
            else
                filter.topics.emplace_back(std::string(topic), *level);
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return filter;
}

}  // namespace mivo
