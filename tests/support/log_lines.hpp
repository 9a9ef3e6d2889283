// Standard error as a test compares it: the time of each log line left out, so that
// "[mivo] 2026-12-25T05:27:54.123Z warning capture: x" reads "[mivo] warning capture: x".
#pragma once
#include <string>
#include <string_view>

namespace mivo::test {

inline std::string without_log_times(std::string_view text) {
    constexpr std::string_view kMark = "[mivo] ";
    constexpr std::size_t kTime = 24;  // "2026-12-25T05:27:54.123Z"
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, end - at);
        const std::string_view time = line.substr(std::min(line.size(), kMark.size()), kTime + 1);
        if (line.starts_with(kMark) && time.size() == kTime + 1 && time[4] == '-' && time[10] == 'T' &&
            time[kTime - 1] == 'Z' && time[kTime] == ' ') {
            out += kMark;
            out += line.substr(kMark.size() + kTime + 1);
        } else {
            out += line;
        }
        at = end;
    }
    return out;
}

}  // namespace mivo::test
