// The system journal as the record of crashed programs. A crash of this program is the core-dump
// entry that systemd-coredump writes (its message id, COREDUMP_PID and COREDUMP_EXE); the detail is
// the executable's file name and the signal that ended it ("mivo SIGSEGV"). Linux keeps no record of
// hung programs, so no hang is ever answered. When journalctl is missing, fails, takes more than 6 s
// or lists no boot at all (no journal is kept), the record was not asked.
#pragma once
#include <string>
#include <string_view>

#include "capture/lastwords/session_end.hpp"

namespace mivo::lastwords {

inline constexpr std::string_view kCoredumpMessageId = "fc2e22bc6ee647b6b90729ab34a250b1";

class JournalCrashLog final : public CrashLog {
public:
    // program: the journal tool ("journalctl" on PATH); exe_name: this program's file name, or ""
    // to read it from /proc/self/exe.
    explicit JournalCrashLog(Clock& clock, std::string program = "journalctl", std::string exe_name = "");
    EventLogAnswer query_app_crash_events(std::uint32_t pid, double seconds_since_start,
                                          double seconds_since_alive) override;

private:
    Clock& clock_;
    std::string program_;
    std::string exe_name_;
};

// The answer in journalctl's JSON output (one entry per line, newest first): the first core-dump
// entry of `pid` whose executable's file name is exe_name.
EventLogAnswer crash_in_journal_output(std::string_view out, std::uint32_t pid, std::string_view exe_name);

}  // namespace mivo::lastwords
