// The dictation engine's state, `Dictate`, and what happens to it: a press opens the microphone and the
// kept audio and waits for its ticket; a release finishes or drops it; the pages connect, abandon and
// settle dictations; the stream's outcome becomes "dictate-final" and a journal line.
//
// Lock order, where two are held at once: active_press, then language, then pending_streams.
// No lock is held across an event, a sound, a thread start or a join.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dictation/engine/feed.hpp"
#include "dictation/engine/host.hpp"
#include "dictation/engine/keep_writer.hpp"
#include "dictation/engine/mic.hpp"
#include "dictation/engine/stream_text.hpp"
#include "core/records/dictation_events.hpp"
#include "core/records/ticket.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::dictation {

inline constexpr Nanos kShortPress = std::chrono::milliseconds(500);
inline constexpr Nanos kPressLimit = std::chrono::seconds(300);
inline constexpr Nanos kTicketWait = std::chrono::seconds(15);
inline constexpr Nanos kSettleDelay = std::chrono::seconds(20);

struct ActivePress {
    KeepWriter keep;
    MicThread mic;
    Nanos press_instant{0};
    std::string source;  // "keys" or "mouse"
    std::uint64_t code = 0;
    FeedSender feed;
    std::shared_ptr<ChunkTally> tally;
    std::uint64_t id = 0;
};

struct PendingStream {
    std::optional<std::string> language;
    Nanos press_instant{0};
    FeedReceiver feed;
    bool wake = false;
};

struct ReleaseCause {
    enum class Kind { key, chord, lost, timer };
    Kind kind = Kind::key;
    std::string source;
    std::uint64_t code = 0;
    std::uint64_t press_id = 0;  // timer
};

// What the speech-to-text stream of one dictation gives.
struct Transcript {
    std::string text;
    std::optional<std::string> language;
    std::uint64_t transcribe_ms = 0;
    std::uint64_t connect_ms = 0;
    std::uint64_t held_ms = 0;
    std::uint64_t released_at = 0;
    bool silent = false;
};
struct NoResult {};
using StreamOutcome = std::variant<Transcript, StreamFailure, NoResult>;

// One dictation handed to its stream: everything `dictate_connect` moves into the stream task.
struct StreamJob {
    std::uint64_t id = 0;
    records::Ticket ticket;
    std::string language;
    Nanos press_instant{0};
    FeedReceiver feed;
    bool early = true;  // the session sends "dictate-early" (the wake-word task's does not)
    // Left by a stream that ended with its final text: the rest of the socket's closing handshake
    // (at most 1 s), which the task runs once the final text has gone to the pages.
    std::function<void()> close_after = {};
};

class Dictate : public std::enable_shared_from_this<Dictate> {
public:
    // Runs one dictation's stream to its end and gives its outcome (on the caller's thread).
    using StreamRunner = std::function<StreamOutcome(Dictate&, StreamJob&)>;

    Dictate(DictationHost& host, StreamRunner runner);
    ~Dictate();
    Dictate(const Dictate&) = delete;
    Dictate& operator=(const Dictate&) = delete;

    // ---- press and release ----
    // `wake_phrase` marks the dictation for the wake-word stream task; the trigger keys never set it.
    void start_press(std::string_view source, std::uint64_t code, Nanos press_instant, std::uint64_t arming_generation,
                     bool wake_phrase = false);
    void finish_press(const ReleaseCause& cause, Nanos release_instant);

    // ---- commands ----
    void connect_dictation(std::uint64_t id, records::Ticket ticket, std::string fallback);
    // The stream task of one dictation, on the calling thread: the stream, then its closing steps
    // (close_dictation), then what is left of the socket's closing.
    void run_stream_task(StreamJob& job);
    void abandon_dictation(std::uint64_t id);
    // Puts the pill back to rest ("dictate-state" idle) once `id`, the newest press, is settled and
    // no press is held; the body of the pages' dictate_settled (the journal's side of a settled
    // dictation is dictation_settled's, app/dictation_journal_commands.hpp).
    void rest_pill_after(std::uint64_t id);
    void set_dictation_conversation(std::uint64_t call, bool on);

    // ---- shared steps ----
    void fail_dictation(std::optional<std::uint64_t> id, records::FailStage stage, std::string message,
                        std::optional<std::string> engine, records::FailCause cause);
    void emit_state(records::DictationState state, std::optional<std::uint64_t> id = std::nullopt);
    // A dictation that could not be kept whole is taken out of the history, and the pages are told
    // once ("dictation-unkept").
    void give_up(const std::string& hid, const std::string& why);
    // The closing steps of a stream task: "dictate-final" with a journal line, a failure, or idle.
    void close_dictation(std::uint64_t id, const std::string& engine, const std::string& requested_language,
                         StreamOutcome outcome);
    // Sends "dictate-early" {"id","text"}.
    void emit_early(std::uint64_t id, std::string_view text);

    // ---- slots the pages and the quit path set and read ----
    void set_armed(bool on) { armed_.store(on); }
    // Arms or disarms: a new generation. Disarming ends a held press and forgets the dictations that
    // wait for their ticket without sending any event.
    std::uint64_t arm(bool on);
    void set_tick(bool on) { tick_.store(on); }
    void set_language(std::optional<std::string> code);
    void set_microphone(std::optional<std::string> name);
    void set_owner(std::optional<std::string> user);
    void set_update_installing(bool on) { update_installing_.store(on); }
    bool armed() const { return armed_.load(); }
    // Set on this state (tests) or pending in the program around it (the host).
    bool update_installing() const { return update_installing_.load() || host_.update_installing(); }
    std::optional<std::string> language();
    // The conversation key: while a conversation call is active, notes the instant and sends
    // "hey-mivo-key" (true); otherwise does nothing (false).
    bool conversation_key(Nanos instant);
    std::optional<Nanos> last_conversation_key();
    std::uint64_t presses_in_flight() const { return presses_in_flight_.load(); }
    std::uint64_t arming_generation() const { return arming_generation_.load(); }
    std::uint64_t last_release_ms() const { return last_release_ms_.load(); }
    bool press_held();
    std::size_t pending_count();

    DictationHost& host() { return host_; }

    // Runs fn on the timer thread once the clock's awake time reaches `at`.
    void run_at(Nanos at, std::function<void()> fn);
    // Runs fn on a thread of its own, detached: a finished thread leaves nothing behind. The state
    // waits for the threads still running when it ends.
    void run_detached(std::function<void()> fn);

private:
    void emit_dictate_kept(std::uint64_t id, KeepWriter keep, std::uint64_t released_at);
    std::uint64_t now_ms() { return records::event_ms(host_.clock().wall_ms()); }
    void timer_loop();

    DictationHost& host_;
    StreamRunner runner_;

    Guarded<std::optional<std::string>> language_;
    Guarded<std::optional<std::string>> microphone_;
    Guarded<std::optional<std::string>> owner_;
    std::atomic<std::uint64_t> arming_generation_{0};
    std::atomic<std::uint64_t> last_release_ms_{0};
    std::atomic<std::uint64_t> last_press_id_{0};
    std::atomic<bool> armed_{false};
    std::atomic<bool> tick_{false};
    std::atomic<bool> update_installing_{false};
    std::atomic<std::uint64_t> presses_in_flight_{0};
    Guarded<std::optional<ActivePress>> active_press_;
    void drop_pending_stream(std::uint64_t id);
    Guarded<std::map<std::uint64_t, PendingStream>> pending_streams_;
    struct Conversation {
        std::uint64_t active = 0;
        std::uint64_t ended = 0;
    };
    Guarded<Conversation> conversation_;
    Guarded<std::optional<Nanos>> last_conversation_key_;

    // Timers and the threads that run on their own.
    std::mutex timers_m_;
    std::condition_variable timers_cv_;
    std::multimap<Nanos, std::function<void()>> timers_;
    bool stopping_ = false;
    std::thread timer_thread_;
    std::mutex threads_m_;
    std::condition_variable threads_cv_;
    std::size_t threads_running_ = 0;

public:
    // For the conversation tests.
    std::pair<std::uint64_t, std::uint64_t> conversation_calls();
};

// ---- helpers used by the commands and the stream ----

// The language that "dictate-final" reports, and its mode.
std::pair<std::string, records::LanguageMode> resolve_language(const std::string& requested,
                                                               const std::optional<std::string>& detected);

}  // namespace mivo::dictation
