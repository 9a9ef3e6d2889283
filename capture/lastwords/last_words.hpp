// The last-words note of the open meeting recording: which process records, when it started, when it
// was last alive, how long the machine had been up and awake, and what it heard last (its own fatal
// failure, the stop, the machine's session and power news). The note lives in "last-words" beside the
// recording file, named after the recording's stem, and is rewritten whole through "<stem>.json.tmp"
// and a rename. A clean stop deletes it; a note that outlives its process tells a later run how the
// recording ended.
//
// One LastWords per process (last_words()); tests make their own on a virtual clock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "capture/lastwords/note_records.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/result.hpp"

namespace mivo::lastwords {

inline constexpr std::string_view kLastWordsFolder = "last-words";
inline constexpr auto kHeartbeat = std::chrono::seconds(5);

// Writes the note to "<stem>.json.tmp" beside `note_path`, flushes it to disk when durable, and
// renames it over the note. On failure the note file keeps its old content and the temporary file
// is gone.
Status write_last_words_file(const Note& note, const std::filesystem::path& note_path, bool durable);

class LastWords {
public:
    LastWords(Clock& clock, std::uint32_t pid);

    // A fresh note for the recording <folder>/<stem>.ogg becomes the active one and is written.
    // Failures are swallowed: without a "last-words" folder there is simply no note.
    void start(const std::filesystem::path& folder, std::string_view stem);
    // Refreshes "aliveAt", "uptimeSec" and "awakeSec" and rewrites the note (not flushed).
    void heartbeat();
    // The heartbeat thread's body: while no note is active it sleeps until start() makes one; while
    // one is, it beats every kHeartbeat of awake time (on the clock) from the note's start. Returns
    // once end_heartbeats() is called.
    void run_heartbeats();
    void end_heartbeats();
    // Appends a heard entry (dropping the oldest beyond 8) and rewrites the note durably. With a stem,
    // only when it is the active note's. Tries the lock for about a second, then drops the entry.
    void write_last_word(std::optional<std::string_view> stem, std::string_view what,
                         std::optional<std::string> detail);
    // Records "stop" for the recording and gives its stem ("" when the path has none).
    std::string stop(const std::filesystem::path& recording);
    // Deletes the note and forgets it, when it is the active note's stem.
    void remove(std::string_view stem);
    // Forgets the note and leaves its file, when it is the active note's stem.
    void clear(std::string_view stem);
    // Deletes every note and temporary note in <recordings>/last-words whose stem is neither the
    // active note's nor in keep. Other files are never touched.
    void prune(const std::filesystem::path& recordings, const std::vector<std::string>& keep);

    std::optional<Note> active_note();
    std::optional<std::string> active_stem();

    // For tests: the lock behind the state, to hold it busy or poison it.
    struct Active {
        Note note;
        std::filesystem::path path;
    };
    Guarded<std::optional<Active>>& state() { return state_; }

private:
    // A note became active (its first beat is due kHeartbeat from now) or none is, for the heartbeat's
    // wait (kept beside state_, whose lock a failure may hold or poison).
    void set_active(bool active);
    Clock& clock_;
    std::uint32_t pid_;
    Guarded<std::optional<Active>> state_;
    std::mutex beat_m_;
    std::condition_variable beat_cv_;
    std::optional<Nanos> beat_due_;  // on the clock's awake time; none while no note is active
    bool beats_ended_ = false;
};

// The process's note keeper (system clock, this process's id).
LastWords& last_words();

// A source file's path relative to the source tree `root` (a folder; "\" read as "/" in both): `root`
// cut off the front, and the "./" and "../" before a path that a compiler cache made relative to the
// build folder dropped. A path outside the tree is kept whole.
std::string path_in_source_tree(std::string_view file, std::string_view root);

// The failure location as a note detail: the file's path in this program's source tree, ":" and the
// line, so that a report carries no folder of the machine that built the program.
std::string panic_location_detail(std::string_view file, std::uint32_t line);

// What a "panic" entry tells of a failure: where our own code raised it when that is known, else the
// failing thread's name and the failure's text (a library's exception carries no place).
std::string panic_detail(std::string_view thread, std::string_view what,
                         const std::optional<std::source_location>& where);

// Records "panic" in the active note; with the failure's location when one is known.
void last_words_panic_hook(LastWords& lw, std::optional<std::string> location);

// Receiver of machine news: a heard entry in the active note.
void heard_machine_news(std::string_view what, const std::optional<std::string>& detail);

// Once per process: the panic hook, the heartbeat thread "mivo-last-words" (every 5 s while a note
// is active, asleep while none is) and the
// machine-news listener. Later calls do nothing.
void start_last_words_once();

// The operations the start and the stop of a recording call, on the process's note keeper.
void start_last_words(const std::filesystem::path& folder, std::string_view stem);
std::string last_words_stop(const std::filesystem::path& recording);
void last_words_remove(std::string_view stem);
void clear_last_words_recording(std::string_view stem);
void prune_last_words(const std::filesystem::path& recordings, const std::vector<std::string>& keep);

}  // namespace mivo::lastwords
