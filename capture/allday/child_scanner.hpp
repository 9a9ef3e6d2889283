// The production piece scanner: the speech-scan child of this program's own executable
// ("--mivo-scan" and the piece's path, 180 s at most, its scratch folder removed afterwards; see
// capture/scan/scan_parent.hpp). A child that cannot start, crashes, runs out of time or prints
// nothing readable gives no answer (the piece then counts as speech) and one diagnostic line. The
// children are background work until a person waits for them.
#pragma once
#include <atomic>
#include <filesystem>
#include <optional>

#include "capture/allday/day_judge.hpp"
#include "capture/scan/scan_parent.hpp"

namespace mivo::allday {

class ChildScanner final : public PieceScanner {
public:
    // `settings.program` empty: this program's own executable.
    explicit ChildScanner(Clock& clock, capture::ScanChildSettings settings = {})
        : clock_(clock), settings_(std::move(settings)) {
        settings_.person_waits = &person_waits_;
    }
    ChildScanner(const ChildScanner&) = delete;
    ChildScanner& operator=(const ChildScanner&) = delete;
    std::optional<records::Scanned> scan(const std::filesystem::path& piece) override;
    void set_person_waits(bool waits) override { person_waits_.store(waits); }

private:
    Clock& clock_;
    capture::ScanChildSettings settings_;
    std::atomic<bool> person_waits_{false};
};

}  // namespace mivo::allday
