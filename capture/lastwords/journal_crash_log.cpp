/*
 * Asks the journal tool whether a given process left a core-dump entry. The query first settles
 * the executable's name, then checks that the journal lists a boot, and only then asks for entries
 * in a time window around the process's last sign of life. The tool's JSON lines go to a parser
 * that checks each entry again, so it can be used on any such text by itself.
 */
#include "capture/lastwords/journal_crash_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/json/utf8.hpp"
#include "capture/lastwords/child_output.hpp"
#include "capture/lastwords/machine_readings.hpp"
#include "capture/lastwords/path_text.hpp"
#include "core/json/value.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::lastwords {

namespace {

// Holds for each run of the tool; a query makes up to two, so it can take about 12 s.
constexpr auto kToolLimit = std::chrono::seconds(6);

// Cuts after the last slash of either kind: "/usr/bin/mivo" gives "mivo", and a name without a
// slash stays whole.
std::string file_name_of(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A missing field and one that is not a JSON string both read as empty, so get is not called on
// another type.
std::string text_field(const json::Value& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

EventLogAnswer crash_in_journal_output(std::string_view out, std::uint32_t pid, std::string_view exe_name) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string_view::npos) end = out.size();
        const std::string_view line = out.substr(pos, end - pos);
        pos = end + 1;
        // With exceptions turned off, a line that does not parse comes back as discarded and is
        // skipped, and the search goes on with the next.
        json::Value entry = json::Value::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) continue;
        if (text_field(entry, "MESSAGE_ID") != kCoredumpMessageId) continue;
        const auto entry_pid = parse_event_number(text_field(entry, "COREDUMP_PID"));
        if (!entry_pid || *entry_pid != pid) continue;
        const std::string exe = file_name_of(text_field(entry, "COREDUMP_EXE"));
        if (exe != exe_name) continue;
        std::string signal = text_field(entry, "COREDUMP_SIGNAL_NAME");
        // Falls back from the signal's name to its number and then to a plain phrase: with only
        // COREDUMP_SIGNAL "11" the detail ends in "signal 11".
        if (signal.empty()) {
            const std::string number = text_field(entry, "COREDUMP_SIGNAL");
            signal = number.empty() ? "a signal" : "signal " + number;
        }
        return {EventLogAnswer::Kind::Crash, exe + " " + signal};
    }
    return {EventLogAnswer::Kind::NothingFound, {}};
}

JournalCrashLog::JournalCrashLog(Clock& clock, std::string program, std::string exe_name)
    : clock_(clock), program_(std::move(program)), exe_name_(std::move(exe_name)) {}

EventLogAnswer JournalCrashLog::query_app_crash_events(std::uint32_t pid, double seconds_since_start,
                                                       double seconds_since_alive) {
    std::string exe = exe_name_;
    if (exe.empty()) {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return {};
        exe = self.filename().native();
    }
    // The name is compared with text from JSON, so one that is not valid UTF-8 could not match.
    if (exe.empty() || !json::valid_utf8(exe)) return {};

    // Without any boot in the journal there is nothing to ask (no journal is kept here).
    auto boots = run_child_for_output(clock_, program_, {"--no-pager", "-q", "--list-boots"}, kToolLimit);
    if (!boots || boots->exit_code != 0 ||
        std::all_of(boots->out.begin(), boots->out.end(), [](char c) { return c == ' ' || c == '\n'; }))
        return {};

    const double now = wall_secs(clock_);
    // The window runs from 5 s before the start to 60 s after the last sign of life, but not past
    // now. With now = 1000, started 300 s and alive 90 s ago, a is 305 and b is 30, so it spans
    // 695 to 970. Alive 40 s ago, b is held at 0 and the window ends at 1000.
    const double a = std::max(seconds_since_start, 0.0) + 5.0;
    const double b = std::max(seconds_since_alive - 60.0, 0.0);
    // Rounding down here and up below widens the window to whole seconds and never cuts it.
    const auto since = saturating_cast<std::int64_t>(std::floor(now - a));
    const auto until = saturating_cast<std::int64_t>(std::ceil(now - b));
    // The "@" marks seconds since the epoch. Matches on two different fields must both hold, and
    // -r with -n 50 keeps the newest 50 entries.
    std::vector<std::string> args = {"--no-pager",
                                     "-q",
                                     "-o",
                                     "json",
                                     "-r",
                                     "-n",
                                     "50",
                                     "--since=@" + std::to_string(since),
                                     "--until=@" + std::to_string(until),
                                     "MESSAGE_ID=" + std::string(kCoredumpMessageId),
                                     "COREDUMP_PID=" + std::to_string(pid)};
    auto out = run_child_for_output(clock_, program_, args, kToolLimit);
    if (!out || out->exit_code != 0) return {};
    // Invalid bytes are replaced before parsing, as the JSON parser would otherwise refuse the
    // whole line.
    return crash_in_journal_output(lossy_utf8(out->out), pid, exe);
}

}  // namespace mivo::lastwords
