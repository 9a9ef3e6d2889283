// The production piece scanner: the speech-scan child of this program's own executable
// ("--mivo-scan" and the piece's path, 180 s at most, its scratch folder removed afterwards; see
// capture/scan/scan_parent.hpp). A child that cannot start, crashes, runs out of time or prints
// nothing readable gives no answer (the piece then counts as speech) and one diagnostic line.
#pragma once
#include <filesystem>
#include <optional>

#include "capture/allday/day_judge.hpp"
#include "capture/scan/scan_parent.hpp"

namespace mivo::allday {

class ChildScanner final : public PieceScanner {
public:
    // `settings.program` empty: this program's own executable.
    explicit ChildScanner(Clock& clock, capture::ScanChildSettings settings = {})
        : clock_(clock), settings_(std::move(settings)) {}
    std::optional<records::Scanned> scan(const std::filesystem::path& piece) override;

private:
    Clock& clock_;
    capture::ScanChildSettings settings_;
};

}  // namespace mivo::allday
