/*
 * Works out why an earlier recording run ended from its note, the machine's clocks and the crash
 * log's answer. explain() parses the note, queries the log, passes both to decide_session_end()
 * and caches the result under the note's path. The first rule that fits builds its answer through
 * make_ended(). The cache lock is held from lookup to insertion, so a second caller waits, even
 * through the polling.
 */
#include "capture/lastwords/session_end.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "capture/lastwords/journal_crash_log.hpp"
#include "capture/lastwords/path_text.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::lastwords {

namespace fs = std::filesystem;
using Kind = EventLogAnswer::Kind;

namespace {

// In seconds: the slack for news heard before the last heartbeat, and how long after it explain()
// keeps asking a log that found nothing.
constexpr double kNewsWindow = 20.0;

// The newest entry among the given kinds.
const Heard* newest_of(const Note& note, std::initializer_list<std::string_view> kinds) {
    for (auto it = note.heard.rbegin(); it != note.heard.rend(); ++it)
        for (std::string_view k : kinds)
            if (it->what == k) return &*it;
    return nullptr;
}

// With a last heartbeat at 100, an entry at 80 counts and one at 79 does not; later entries always
// count.
bool close_to_end(const Heard& h, const Note& note) { return h.at + kNewsWindow >= note.alive_at; }

}  // namespace

records::Ended make_ended(std::string cause, const Note& note, const MachineNow& now0,
                          std::optional<std::string> detail) {
    records::Ended e;
    e.cause = std::move(cause);
    e.alive_at = note.alive_at;
    e.detail = std::move(detail);
    if (note.uptime_sec && note.awake_sec && now0.awake) {
        const double d1 = now0.uptime - *note.uptime_sec;
        const double d2 = *now0.awake - *note.awake_sec;
        // Both counters restart at boot, so one that went backwards gives no sleep time. If uptime
        // grew by 500 s and awake time by 440 s, the machine slept 60 s.
        if (d1 >= 0 && d2 >= 0) {
            const double slept = d1 - d2;
            if (slept >= 30) e.slept_since_sec = std::round(slept);
        }
    }
    for (const Heard& h : note.heard) e.during_stop = e.during_stop || h.what == heard_kind::kStop;
    return e;
}

records::Ended decide_session_end(const Note& note, const MachineNow& now0, const EventLogAnswer& answer) {
    // Checked before the log, so a recent panic keeps its own detail even when the log reports a
    // crash too.
    if (const Heard* p = newest_of(note, {heard_kind::kPanic}); p && close_to_end(*p, note))
        return make_ended("crash", note, now0, p->detail);
    if (answer.kind == Kind::Crash) return make_ended("crash", note, now0, answer.detail);
    if (answer.kind == Kind::Hang) return make_ended("crash", note, now0, "hung: " + answer.detail);
    // Taking the newest of all three kinds lets a later cancellation void an earlier ending.
    if (const Heard* s = newest_of(note, {heard_kind::kSessionEnding, heard_kind::kSessionEnded,
                                          heard_kind::kSessionCancelled});
        s && s->what != heard_kind::kSessionCancelled && close_to_end(*s, note))
        return make_ended("windows_shut_down", note, now0, s->detail);
    if (note.uptime_sec) {
        const double boot_now = now0.now - now0.uptime;
        const double boot_then = note.alive_at - *note.uptime_sec;
        // The second test catches a reboot whose uptime has already passed the noted one. Alive at
        // 1000 with uptime 100 means boot at 900; now 5000 with uptime 300 means boot at 4700. The
        // 120 s allow for small wall clock changes.
        if (*note.uptime_sec > now0.uptime || std::fabs(boot_now - boot_then) > 120.0)
            return make_ended("machine_restarted", note, now0, std::nullopt);
    }
    // A resume heard after the suspend rules sleep out.
    if (const Heard* s = newest_of(note, {heard_kind::kSuspend, heard_kind::kResume});
        s && s->what == heard_kind::kSuspend && close_to_end(*s, note))
        return make_ended("sleep", note, now0, std::nullopt);
    if (answer.kind == Kind::NothingFound) return make_ended("killed", note, now0, std::nullopt);
    return make_ended("unknown", note, now0, std::nullopt);
}

std::optional<std::uint32_t> parse_event_number(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    unsigned base = 10;
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    }
    // The sign comes after the prefix: "0x+1F" gives 31, while "+0x1F" gives nothing.
    if (text.starts_with("+")) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        v = v * base + d;
        // Checking after each digit keeps the 64-bit value from wrapping on long input.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

SessionEndExplainer::SessionEndExplainer(Clock& clock, std::shared_ptr<CrashLog> log)
    : clock_(clock), log_(std::move(log)) {}

std::optional<records::Ended> SessionEndExplainer::explain(const fs::path& recordings, std::string_view stem) {
    const fs::path note_path = recordings / "last-words" / (std::string(stem) + ".json");
    const std::string key = path_text(note_path);
    auto g = cache_.lock();
    if (g.poisoned()) return std::nullopt;
    if (auto it = g->find(key); it != g->end()) return it->second;
    std::ifstream in(note_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto note = parse_json_text_note(bytes);
    if (!note) return std::nullopt;
    // Read once before the polling, so the wait does not count towards uptime or sleep.
    const MachineNow now0 = read_machine_now(clock_);
    EventLogAnswer answer;
    for (;;) {
        const double now = wall_secs(clock_);
        answer = log_ ? log_->query_app_crash_events(note->pid, now - note->started_at, now - note->alive_at)
                      : EventLogAnswer{};
        const double quiet = wall_secs(clock_) - note->alive_at;
        // A heartbeat in the future, after the wall clock was set back, also ends the loop.
        // Without a log the answer stays NotAsked and nothing is repeated.
        if (answer.kind != Kind::NothingFound || !(quiet >= 0 && quiet < kNewsWindow)) break;
        clock_.sleep_for(std::chrono::seconds(1));
    }
    records::Ended ended = decide_session_end(*note, now0, answer);
    g->emplace(key, ended);
    return ended;
}

SessionEndExplainer& session_end_explainer() {
    static SessionEndExplainer e(system_clock(), std::make_shared<JournalCrashLog>(system_clock()));
    return e;
}

std::optional<records::Ended> explain_session_end(const fs::path& recordings, std::string_view stem) {
    return session_end_explainer().explain(recordings, stem);
}

}  // namespace mivo::lastwords
