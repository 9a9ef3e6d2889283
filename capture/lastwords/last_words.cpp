/*
 * Keeps one active note in memory and writes it anew to its JSON file when it starts, at each
 * heartbeat and whenever something is heard, so that the file outlives a sudden end of the
 * process. The note and its path sit behind the state lock; the time of the next beat has a mutex
 * of its own, and the two are never held together. start, remove and clear change the note first
 * and then set or drop the beat time, which wakes the heartbeat thread. The free functions at the
 * end work on one instance for the whole process.
 */
#include "capture/lastwords/last_words.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "core/json/utf8.hpp"
#include "capture/lastwords/machine_readings.hpp"
#include "capture/lastwords/path_text.hpp"
#include "platform/machine_news/machine_news.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::lastwords {

namespace fs = std::filesystem;

namespace {

constexpr auto kHeardRetry = std::chrono::milliseconds(20);
constexpr int kHeardRetries = 50;

// Cuts only a final ".json": "a.b.json" gives "a.b". The result is what the stems given by callers
// are compared with.
std::string stem_of_note(const fs::path& note_path) {
    std::string name = lossy_utf8(note_path.filename().native());
    constexpr std::string_view ext = ".json";
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        name.resize(name.size() - ext.size());
    return name;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

LastWords::LastWords(Clock& clock, std::uint32_t pid) : clock_(clock), pid_(pid) {}

void LastWords::start(const fs::path& folder, std::string_view stem) {
    const fs::path dir = folder / kLastWordsFolder;
    std::error_code ec;
    make_private_folders(dir, ec);
    // Without the folder no note starts, and a note already active stays as it was.
    if (ec || !fs::is_directory(dir, ec)) return;
    const MachineNow m = read_machine_now(clock_);
    Active fresh;
    fresh.path = dir / (std::string(stem) + ".json");
    fresh.note.pid = pid_;
    fresh.note.started_at = m.now;
    fresh.note.alive_at = m.now;
    fresh.note.uptime_sec = m.uptime;
    fresh.note.awake_sec = m.awake;
    // An earlier note is replaced in memory while its file stays on disk. A failed write is
    // ignored: the note becomes active all the same, and the next beat writes it whole again.
    auto g = state_.lock();
    if (g.poisoned()) return;  // a damaged state takes no new note
    (void)write_last_words_file(fresh.note, fresh.path, false);
    *g = std::move(fresh);
    // Released before set_active takes the beat mutex, so the two locks cannot be taken in
    // opposite orders.
    g.unlock();
    set_active(true);
}

// Activating starts a full interval from now, also when a beat was already due; deactivating
// leaves the heartbeat thread waiting without a time limit.
void LastWords::set_active(bool active) {
    {
        std::lock_guard lk(beat_m_);
        if (active)
            beat_due_ = Clock::deadline_after(clock_.awake(), kHeartbeat);
        else
            beat_due_.reset();
    }
    beat_cv_.notify_all();
}

void LastWords::run_heartbeats() {
    std::unique_lock lk(beat_m_);
    for (;;) {
        clock_.wait_until(lk, beat_cv_, Nanos::max(), [this] { return beats_ended_ || beat_due_.has_value(); });
        if (beats_ended_) return;
        // A copy, because beat_due_ can change while the wait below has the mutex released. It
        // holds a value here: the wait above ends only with one or with the end of the beats.
        const Nanos due = *beat_due_;
        clock_.wait_until(lk, beat_cv_, due, [this, due] { return beats_ended_ || beat_due_ != due; });
        if (beats_ended_) return;
        if (beat_due_ != due) continue;  // the note went, or a new one started: its own time counts
        // The beats keep their time: one that ran late does not push the next one on.
        beat_due_ = Clock::deadline_after(due, kHeartbeat);
        // heartbeat takes the state lock and writes to disk, so the beat mutex is let go
        // meanwhile. If the note is removed in between, heartbeat finds none and does nothing.
        lk.unlock();
        heartbeat();
        lk.lock();
    }
}

// Ends run_heartbeats for good, as nothing resets the flag. It is set under the mutex so that a
// thread about to wait cannot miss the wake-up.
void LastWords::end_heartbeats() {
    {
        std::lock_guard lk(beat_m_);
        beats_ended_ = true;
    }
    beat_cv_.notify_all();
}

void LastWords::heartbeat() {
    // Held through the file write. remove empties the state under this lock before it deletes the
    // file, so a late beat cannot bring a removed note back.
    auto g = state_.lock();
    if (g.poisoned() || !g->has_value()) return;
    const MachineNow m = read_machine_now(clock_);
    Active& a = **g;
    a.note.alive_at = m.now;
    a.note.uptime_sec = m.uptime;
    a.note.awake_sec = m.awake;
    (void)write_last_words_file(a.note, a.path, false);
}

void LastWords::write_last_word(std::optional<std::string_view> stem, std::string_view what,
                                std::optional<std::string> detail) {
    // Never blocks without limit: the panic hook comes through here, perhaps on a thread that
    // already holds this lock. The tries, 50 at 20 ms apart, add up to about 1 s.
    auto g = state_.try_lock();
    for (int i = 0; !g && i < kHeardRetries; ++i) {
        clock_.sleep_for(kHeardRetry);
        g = state_.try_lock();
    }
    if (!g) return;  // busy for about a second: the entry is dropped
    // A damaged state is written all the same: this may be the last thing the process says.
    if (!(*g)->has_value()) return;
    // Three steps: the optional from try_lock, the guard in it, and the optional note in the
    // state.
    Active& a = ***g;
    // Without a stem the entry goes to whichever note is active; with one, only to the note of
    // that name.
    if (stem && *stem != stem_of_note(a.path)) return;
    // The oldest entry makes room, so the latest one is always kept.
    if (a.note.heard.size() >= kMaxHeard) a.note.heard.erase(a.note.heard.begin());
    a.note.heard.push_back(Heard{std::string(what), wall_secs(clock_), std::move(detail)});
    (void)write_last_words_file(a.note, a.path, true);
}

// Only records the stop. The note stays active and its beats go on until remove or clear is called
// with the stem returned here.
std::string LastWords::stop(const fs::path& recording) {
    std::string stem;
    if (auto s = file_stem_bytes(recording); s && recording.has_filename()) stem = lossy_utf8(*s);
    // The stem is passed even when empty, as nullopt would mark whichever note is active.
    write_last_word(std::string_view(stem), heard_kind::kStop, std::nullopt);
    return stem;
}

void LastWords::remove(std::string_view stem) {
    auto g = state_.lock();
    if (g.poisoned() || !g->has_value()) return;
    if (stem_of_note((*g)->path) != stem) return;
    // Copied first, because the reset destroys the note together with its path.
    const fs::path path = (*g)->path;
    g->reset();
    g.unlock();
    set_active(false);
    std::error_code ec;
    fs::remove(path, ec);
}

// Ends the note as remove does, but leaves its file on disk.
void LastWords::clear(std::string_view stem) {
    auto g = state_.lock();
    if (g.poisoned() || !g->has_value()) return;
    if (stem_of_note((*g)->path) != stem) return;
    g->reset();
    g.unlock();
    set_active(false);
}

void LastWords::prune(const fs::path& recordings, const std::vector<std::string>& keep) {
    const fs::path dir = recordings / kLastWordsFolder;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // The names are gathered before anything is deleted, so the folder does not change under the
    // iterator by this function's own doing.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Held until the last removal, so no note can start or be written while files are being
    // deleted.
    auto g = state_.lock();
    if (g.poisoned()) return;
    std::optional<std::string> active;
    if (g->has_value()) active = stem_of_note((*g)->path);
    for (const fs::path& p : entries) {
        const std::string name = p.filename().native();
        if (!json::valid_utf8(name)) continue;
        std::string stem;
        // A temporary file shares the fate of its note: "a.json.tmp" and "a.json" both have the
        // stem "a". Names with other endings are left alone.
        if (ends_with(name, ".json.tmp"))
            stem = name.substr(0, name.size() - 9);
        else if (ends_with(name, ".json"))
            stem = name.substr(0, name.size() - 5);
        else
            continue;
        // The active note stays even when keep does not list it.
        if (active && stem == *active) continue;
        bool kept = false;
        for (const std::string& k : keep) kept = kept || k == stem;
        if (kept) continue;
        std::error_code rm;
        fs::remove(p, rm);
    }
}

// Returns a copy, so the caller reads it without the lock and later beats do not show in it.
std::optional<Note> LastWords::active_note() {
    auto g = state_.lock();
    if (!g->has_value()) return std::nullopt;
    return (*g)->note;
}

std::optional<std::string> LastWords::active_stem() {
    auto g = state_.lock();
    if (!g->has_value()) return std::nullopt;
    return stem_of_note((*g)->path);
}

LastWords& last_words() {
    // Never destroyed: the detached heartbeat thread waits on its condition variable while the process
    // ends, and a condition variable destroyed under a waiter blocks the exit.
    static LastWords* const lw = new LastWords(system_clock(), static_cast<std::uint32_t>(::getpid()));
    return *lw;
}

std::string path_in_source_tree(std::string_view file, std::string_view root) {
    auto slashed = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c == '\\') c = '/';
        return out;
    };
    std::string path = slashed(file);
    std::string tree = slashed(root);
    // The closing slash makes the match end at a folder's name: with the root "/src/mivo",
    // "/src/mivo/app/a.cpp" gives "app/a.cpp", while "/src/mivo2/a.cpp" is not taken for a file of
    // the tree.
    if (!tree.empty() && !tree.ends_with('/')) tree += '/';
    if (!tree.empty() && path.starts_with(tree)) return path.substr(tree.size());
    // For a path outside the root only leading "./" and "../" steps are dropped: "../../app/a.cpp"
    // gives "app/a.cpp", and an absolute path stays whole.
    std::string_view rest = path;
    for (;;) {
        if (rest.starts_with("./")) rest.remove_prefix(2);
        else if (rest.starts_with("../")) rest.remove_prefix(3);
        else break;
    }
    return std::string(rest);
}

std::string panic_location_detail(std::string_view file, std::uint32_t line) {
    return path_in_source_tree(file, MIVO_SOURCE_ROOT) + ":" + std::to_string(line);
}

// A known location replaces the message altogether; the thread's name and the text are used only
// when there is none.
std::string panic_detail(std::string_view thread, std::string_view what,
                         const std::optional<std::source_location>& where) {
    if (where) return panic_location_detail(where->file_name(), where->line());
    std::string detail = "thread '";
    detail.append(thread).append("' panicked: ").append(what);
    return detail;
}

void last_words_panic_hook(LastWords& lw, std::optional<std::string> location) {
    lw.write_last_word(std::nullopt, heard_kind::kPanic, std::move(location));
}

// A plain function without a note's name: the news goes to the active note and is dropped when
// there is none.
void heard_machine_news(std::string_view what, const std::optional<std::string>& detail) {
    last_words().write_last_word(std::nullopt, what, detail);
}

void start_last_words_once() {
    // Repeated calls do nothing more. The functions below do not call this themselves, and without
    // it a note gets no heartbeats, panics or machine news.
    static std::once_flag once;
    std::call_once(once, [] {
        // The runtime prints the failure report itself before it runs the hook, so the process's
        // usual reporting stays as it was; the hook only adds the note's entry.
        set_panic_hook([](std::string_view thread, std::string_view what, const std::optional<std::source_location>& where) {
            last_words_panic_hook(last_words(), panic_detail(thread, what, where));
        });
        // Should no thread start, notes are still written at their start and for each entry heard,
        // but get no beats. A note started before the thread runs is not missed, as its beat time
        // is already set.
        auto beat = try_spawn_named("mivo-last-words", [] { last_words().run_heartbeats(); });
        if (beat) beat->detach();
        news::start_machine_news(heard_machine_news, news::system_news_listener());
    });
}

void start_last_words(const fs::path& folder, std::string_view stem) { last_words().start(folder, stem); }
std::string last_words_stop(const fs::path& recording) { return last_words().stop(recording); }
void last_words_remove(std::string_view stem) { last_words().remove(stem); }
void clear_last_words_recording(std::string_view stem) { last_words().clear(stem); }
void prune_last_words(const fs::path& recordings, const std::vector<std::string>& keep) {
    last_words().prune(recordings, keep);
}

}  // namespace mivo::lastwords
