// How a previous run ended, explained from the last-words note it left behind and from the system's
// record of crashed programs: "crash", "windows_shut_down" (the user's session was ending),
// "machine_restarted", "sleep", "killed" (the record was asked and knows of no crash) or "unknown"
// (the record could not be asked). Each answer is remembered for the life of the explainer.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/lastwords/machine_readings.hpp"
#include "capture/lastwords/note_records.hpp"
#include "core/records/orphans.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::lastwords {

// What the system's record says about one process.
struct EventLogAnswer {
    enum class Kind { NotAsked, NothingFound, Crash, Hang };
    Kind kind = Kind::NotAsked;
    std::string detail;  // Crash: what failed and how; Hang: the application's file name
    friend bool operator==(const EventLogAnswer&, const EventLogAnswer&) = default;
};

// The system's record of crashed and hung programs.
class CrashLog {
public:
    virtual ~CrashLog() = default;
    // Crashes or hangs of this program's process `pid` between 5 s before its note was started
    // (seconds_since_start ago) and 60 s after its last heartbeat (seconds_since_alive ago).
    virtual EventLogAnswer query_app_crash_events(std::uint32_t pid, double seconds_since_start,
                                                  double seconds_since_alive) = 0;
};

// The rules, first that applies wins, on a note, the readings taken when the explanation began and
// the record's answer.
records::Ended decide_session_end(const Note& note, const MachineNow& now0, const EventLogAnswer& answer);

// The Ended of a cause: aliveAt from the note, sleptSinceSec (whole seconds, from 30 on) from the
// uptime and awake readings, duringStop when the note heard a "stop".
records::Ended make_ended(std::string cause, const Note& note, const MachineNow& now0,
                          std::optional<std::string> detail);

// A decimal, or "0x"-prefixed hexadecimal, unsigned 32-bit number with blanks around it and an
// optional "+"; nothing for anything else.
std::optional<std::uint32_t> parse_event_number(std::string_view text);

class SessionEndExplainer {
public:
    SessionEndExplainer(Clock& clock, std::shared_ptr<CrashLog> log);

    // Reads <recordings>/last-words/<stem>.json and explains the run that wrote it; nothing when the
    // note is missing or unreadable (not remembered, so a later call tries again). While the record
    // knows nothing and the note's last heartbeat is under 20 s old, asks again every second.
    std::optional<records::Ended> explain(const std::filesystem::path& recordings, std::string_view stem);

    // For tests.
    Guarded<std::map<std::string, records::Ended>>& cache() { return cache_; }

private:
    Clock& clock_;
    std::shared_ptr<CrashLog> log_;
    Guarded<std::map<std::string, records::Ended>> cache_;
};

// The process's explainer: system clock, the system journal as the record.
SessionEndExplainer& session_end_explainer();
std::optional<records::Ended> explain_session_end(const std::filesystem::path& recordings, std::string_view stem);

}  // namespace mivo::lastwords
