#include "capture/allday/child_scanner.hpp"

#include <unistd.h>

#include <climits>

#include "capture/lastwords/child_output.hpp"
#include "core/runtime/diag.hpp"

namespace mivo::allday {

std::optional<ScanAnswer> read_scan_output(std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() != '{') continue;
        auto read = json::read_text<ScanAnswer>(line);
        if (!read) return std::nullopt;
        return std::move(*read);
    }
    return std::nullopt;
}

std::optional<ScanAnswer> ChildScanner::scan(const std::filesystem::path& piece) {
    const std::string name = piece.filename().string();
    auto ran = lastwords::run_child_for_output(clock_, program_, {std::string(kScanSwitch), piece.string()}, kScanLimit);
    if (!ran) {
        diag("the speech scan of piece " + name + " did not answer (not started or out of time); it counts as speech");
        return std::nullopt;
    }
    auto answer = read_scan_output(ran->out);
    if (!answer)
        diag("the speech scan of piece " + name + " ended with code " + std::to_string(ran->exit_code) +
             " and no readable answer; it counts as speech");
    return answer;
}

std::string own_executable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "mivo";
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace mivo::allday
