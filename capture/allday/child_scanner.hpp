// The production piece scanner: runs this program's own executable as the speech-scan child
// ("--mivo-scan" and the piece's path), gives it 180 s, and reads the first line of its output that
// begins with "{" as the scan answer. A child that cannot start, crashes, runs out of time or prints
// nothing readable gives no answer (the piece then counts as speech) and one diagnostic line.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture/allday/day_judge.hpp"
#include "core/json/record.hpp"

namespace mivo::allday {

inline constexpr auto kScanLimit = std::chrono::seconds(180);
inline constexpr std::string_view kScanSwitch = "--mivo-scan";

inline const auto& record_info(const ScanAnswer*) {
    using namespace mivo::json;
    static const auto info = record<ScanAnswer>(
        "Scanned", field("durationSec", &ScanAnswer::duration_sec).or_default(std::nullopt),
        field("left", &ScanAnswer::left).or_default(std::nullopt), field("right", &ScanAnswer::right).or_default(std::nullopt),
        field("why", &ScanAnswer::why).or_default(std::nullopt));
    return info;
}

// The answer in a child's whole output: the first non-empty line (a carriage return before its line
// feed removed) whose first character is "{"; nothing when there is none or it does not read.
std::optional<ScanAnswer> read_scan_output(std::string_view output);

class ChildScanner final : public PieceScanner {
public:
    // `program` is the executable to run (this program's own path in production).
    ChildScanner(Clock& clock, std::string program) : clock_(clock), program_(std::move(program)) {}
    std::optional<ScanAnswer> scan(const std::filesystem::path& piece) override;

private:
    Clock& clock_;
    std::string program_;
};

// The path of the running executable.
std::string own_executable();

}  // namespace mivo::allday
