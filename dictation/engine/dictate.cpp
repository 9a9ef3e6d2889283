/*
 * Runs a dictation from key press to final text. A press opens the microphone, which fans its
 * sound out to a kept-audio writer and a feed; the feed's receiving end waits in a table of
 * pending streams until a ticket arrives and a detached thread transcribes it. The release
 * finishes or drops the press, and the outcome is written to the history and sent to the pages as
 * events. The held press, the pending streams and the conversation have separate locks, and taking
 * an entry out under its lock decides which of several competing callers handles it. Deadlines run
 * on one timer thread.
 */
#include "dictation/engine/dictate.hpp"

#include "dictation/engine/journal.hpp"
#include "dictation/engine/wake_task.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/time_format.hpp"

namespace mivo::dictation {
namespace {

using records::DictationState;
using records::FailCause;
using records::FailStage;

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. A negative span gives 0, since the cast
// to unsigned would turn it into a huge number.
std::uint64_t whole_ms(Nanos d) {
    if (d < Nanos{0}) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A stage name not listed here is reported as an engine failure.
FailStage stage_of(std::string_view stage) {
    if (stage == "mic") return FailStage::Mic;
    if (stage == "key") return FailStage::Key;
    if (stage == "connect") return FailStage::Connect;
    if (stage == "send") return FailStage::Send;
    if (stage == "receive") return FailStage::Receive;
    if (stage == "finish") return FailStage::Finish;
    return FailStage::Engine;
}

// Counts a press as in flight for the scope's lifetime, so the early returns of start_press also
// take it off again.
struct InFlight {
    std::atomic<std::uint64_t>& n;
    explicit InFlight(std::atomic<std::uint64_t>& c) : n(c) { n.fetch_add(1); }
    ~InFlight() { n.fetch_sub(1); }
};

}  // namespace

// The mode follows the request, not the detection: "auto" with "de" detected gives "de" in Auto
// mode, "auto" with nothing detected stays "auto", and a requested "en" stays "en" in Set mode
// whatever was detected.
std::pair<std::string, records::LanguageMode> resolve_language(const std::string& requested,
                                                               const std::optional<std::string>& detected) {
    if (requested == "auto") return {detected.value_or("auto"), records::LanguageMode::Auto};
    return {requested, records::LanguageMode::Set};
}

Dictate::Dictate(DictationHost& host, StreamRunner runner) : host_(host), runner_(std::move(runner)) {
    timer_thread_ = spawn_named("dictate-timers", [this] { timer_loop(); });
}

// The order matters. The timer thread is joined first, because a timer such as the press limit can
// start detached work; after that the count of running threads can be waited down to zero.
// Detached work uses this object by plain pointer, so it must be over before the members go. A
// press still held is taken out last and ended outside its lock.
Dictate::~Dictate() {
    {
        std::lock_guard g(timers_m_);
        stopping_ = true;
    }
    timers_cv_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
    {
        std::unique_lock lk(threads_m_);
        threads_cv_.wait(lk, [this] { return threads_running_ == 0; });
    }
    std::optional<ActivePress> held;
    {
        auto g = active_press_.lock();
        held.swap(*g);
    }
    held.reset();
}

// Sleeps until the earliest deadline and runs the due callbacks one at a time on this thread, so a
// slow callback delays the ones behind it.
void Dictate::timer_loop() {
    Clock& clock = host_.clock();
    std::unique_lock lk(timers_m_);
    while (!stopping_) {
        const Nanos next = timers_.empty() ? Nanos::max() : timers_.begin()->first;
        const std::size_t count = timers_.size();
        // Adding a timer changes the count, which ends the wait so that the next deadline is
        // worked out afresh. With no timers the deadline is the largest time, and the thread
        // sleeps until notified.
        clock.wait_until(lk, timers_cv_, next, [&] {
            return stopping_ || timers_.size() != count || (!timers_.empty() && timers_.begin()->first != next);
        });
        if (stopping_) break;
        // The wait may have ended because of a new timer, so the earliest one is run only if its
        // time has come.
        if (timers_.empty() || timers_.begin()->first > clock.awake()) continue;
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // The callback runs without the lock because it may call run_at(), which takes the same
        // lock; the release timer reaches it this way through finish_press.
        lk.unlock();
        run_body(fn);
        lk.lock();
    }
}

// Once the state is stopping the callback is dropped unrun, so work must not rely on a timer to
// release something at shutdown.
void Dictate::run_at(Nanos at, std::function<void()> fn) {
    {
        std::lock_guard g(timers_m_);
        if (stopping_) return;
        timers_.emplace(at, std::move(fn));
    }
    timers_cv_.notify_all();
}

// Counts the work before its thread exists, so the destructor cannot read zero between the spawn
// and the thread's first step.
void Dictate::run_detached(std::function<void()> fn) {
    {
        std::lock_guard g(threads_m_);
        ++threads_running_;
    }
    auto body = std::make_shared<std::function<void()>>(std::move(fn));
    auto t = try_spawn_named("dictate-work", [this, body] {
        run_body(*body);
        *body = nullptr;  // what the work holds goes before the state may end
        // The count drops and the waiter is notified under one lock. The destructor cannot see
        // zero, and go on to destroy the condition variable, until this notification has been
        // made.
        std::lock_guard g(threads_m_);
        --threads_running_;
        threads_cv_.notify_all();
    });
    if (t) {
        t->detach();
        return;
    }
    // The thread could not be started: the work is logged and not run, and its count is taken
    // back, or the destructor would wait forever.
    log_error("dictation", t.error());
    std::lock_guard g(threads_m_);
    --threads_running_;
    threads_cv_.notify_all();
}


// ---- events ----

void Dictate::emit_state(DictationState state, std::optional<std::uint64_t> id) {
    host_.emit_record("dictate-state", records::DictateState{state, now_ms(), id});
}

// Builds the JSON by hand; the id is a plain number and the text goes through the JSON string
// writer, which quotes it.
void Dictate::emit_early(std::uint64_t id, std::string_view text) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"text\":";
    json::append_string(out, text);
    out += "}";
    host_.emit("dictate-early", std::move(out));
}

// The failure event is sent in each case, but the Failed state is shown only if it does not cover
// up a newer press. If press 7 fails to connect while press 8 is held, the pages hear of 7 and the
// state stays with 8. A microphone failure of the held press itself does show.
void Dictate::fail_dictation(std::optional<std::uint64_t> id, FailStage stage, std::string message,
                             std::optional<std::string> engine, records::FailCause cause) {
    host_.emit_record("dictate-failed",
                      records::DictateFailed{id, stage, std::move(message), std::move(engine), cause});
    bool show = false;
    {
        auto g = active_press_.lock_or_fault("active press");
        show = !g->has_value() || (stage == FailStage::Mic && id && *id == (*g)->id);
    }
    if (show) emit_state(DictationState::Failed);
}

bool Dictate::press_held() {
    auto g = active_press_.lock_or_fault("active press");
    return g->has_value();
}

std::size_t Dictate::pending_count() {
    auto g = pending_streams_.lock_or_fault("pending streams");
    return g->size();
}

void Dictate::set_language(std::optional<std::string> code) { *language_.lock_or_fault("language") = std::move(code); }
void Dictate::set_microphone(std::optional<std::string> name) {
    *microphone_.lock_or_fault("microphone") = std::move(name);
}
void Dictate::set_owner(std::optional<std::string> user) { *owner_.lock_or_fault("owner") = std::move(user); }

// Both directions raise the generation and return the new value. A press carries the generation it
// was made under, so one queued before an off-and-on cycle is refused: armed at 4, off makes 5, on
// makes 6, and a press still carrying 4 no longer matches.
std::uint64_t Dictate::arm(bool on) {
    if (on) {
        armed_.store(true);
        return arming_generation_.fetch_add(1) + 1;
    }
    const auto gen = arming_generation_.fetch_add(1) + 1;
    armed_.store(false);
    std::optional<ActivePress> held;
    {
        auto g = active_press_.lock_or_fault("active press");
        held.swap(*g);
        // Disarming discards the held press without release handling: its audio is abandoned, its
        // stream is told to give up, and neither a cue nor a dropped event follows.
        if (held) {
            stop_mic_thread(held->mic);
            held->keep.abandon();
            if (!held->feed.closed()) held->feed.send(FeedMessage::abandon());
        }
    }
    // The waiting streams are swapped into a local map, so their feeds are closed and their queued
    // audio freed after the lock is released.
    std::map<std::uint64_t, PendingStream> cleared;
    {
        auto g = pending_streams_.lock_or_fault("pending streams");
        cleared.swap(*g);
    }
    return gen;  // disarming sends no event
}

// ---- press ----

void Dictate::start_press(std::string_view source, std::uint64_t code, Nanos press_instant,
                          std::uint64_t arming_generation, bool wake_phrase) {
    // Read before anything else, so the Opening event carries the time of the press and not that
    // of the checks and locks after it.
    const std::uint64_t press_at = now_ms();
    InFlight in_flight(presses_in_flight_);
    if (update_installing()) {
        host_.emit_record("dictate-dropped", records::DictateDropped{std::nullopt, records::DropWhy::Updating, 0});
        return;
    }
    // Turns away a press that was queued before the latest arm() call. This and the held check
    // below are early exits; both are repeated under the lock once the microphone is open.
    if (!armed_.load() || arming_generation != arming_generation_.load()) return;
    if (press_held()) return;
    {
        auto g = conversation_.lock_or_fault("conversation");
        if (g->active != 0) {
            // During a conversation the key belongs to the call: its instant is stored and an
            // event sent, and no dictation starts. The lock is let go first, so the host is not
            // called while holding it.
            g.unlock();
            *last_conversation_key_.lock_or_fault("conversation key") = press_instant;
            host_.emit("hey-mivo-key", "null");
            return;
        }
    }
    const bool recording = host_.capture_active();
    const std::uint64_t id = last_press_id_.fetch_add(1) + 1;
    host_.emit_record("dictate-state", records::DictateState{DictationState::Opening, press_at, id});
    if (source == "keys" && tick_.load()) host_.play_cue(Cue::tick);

    // The sending end is copied to the chunk fan-out, the failure sink and the held press; the
    // receiving end waits for a ticket. Sound recorded before the ticket comes queues up in the
    // channel.
    auto [feed_tx, feed_rx] = make_channel<FeedMessage>();
    std::optional<std::string> wanted = *microphone_.lock_or_fault("microphone");
    // A missing data folder does not stop the dictation. The reason travels to the writer in place
    // of the path, and speech can still be transcribed.
    FolderOrReason folder = std::string();
    if (auto d = host_.data_folder()) folder = *d;
    else folder = "no local data folder: " + d.error();
    // The id made here is provisional. The release gives the recording its lasting name from the
    // release time.
    KeepWriter keep = KeepWriter::start(std::move(folder), records::history_id(now_ms(), id));
    auto tally = std::make_shared<ChunkTally>();

    auto backend = host_.sound();
    // Starts out as the no-microphone failure, so a host without a sound layer takes the same
    // error path as a failed opening.
    Result<MicThread> mic = fail(std::string(kNoMicrophone));
    if (backend) {
        // The sink may fire after the state has gone; a weak pointer lets it notice that without
        // keeping the state alive.
        std::weak_ptr<Dictate> weak = weak_from_this();
        MicFailureSink failures{[weak, id](std::string text) {
                                    if (auto self = weak.lock()) self->fail_dictation(id, FailStage::Mic, std::move(text), std::nullopt, FailCause::Microphone);
                                },
                                feed_tx};
        mic = open_mic_thread(backend, wanted, ChunkFanOut{keep.sender(), &host_, tally, feed_tx}, std::move(failures));
    }
    if (!mic) {
        // The cause is told apart by comparing the error text, so an opening error must use
        // exactly this constant to count as a missing microphone.
        const auto cause = mic.error() == kNoMicrophone ? FailCause::NoMicrophone : FailCause::Microphone;
        fail_dictation(id, FailStage::Mic, mic.error(), std::nullopt, cause);
        keep.abandon();
        return;
    }
    const std::string device = mic->device;
    const std::uint32_t device_rate = mic->device_rate;
    const std::uint64_t mic_open_ms = mic->mic_open_ms;
    const bool fell_back = mic->fell_back;
    {
        auto g = active_press_.lock_or_fault("active press");
        // Opening the microphone takes time without a lock, during which the engine may have been
        // disarmed or another press may have won. The loser stops its microphone, takes back the
        // Opening state with Idle and abandons its recording.
        if (!armed_.load() || arming_generation != arming_generation_.load() || g->has_value()) {
            g.unlock();
            stop_mic_thread(*mic);
            emit_state(DictationState::Idle, id);
            keep.abandon();
            return;
        }
        std::optional<std::string> language = *language_.lock_or_fault("language");
        {
            // The stream is entered while the press lock is held, before the press can be seen as
            // held, so a quick release finds its stream. This nests the pending lock inside the
            // press lock; code that needs both must keep that order.
            auto p = pending_streams_.lock_or_fault("pending streams");
            (*p)[id] = PendingStream{std::move(language), press_instant, std::move(feed_rx), wake_phrase};
        }
        g->emplace(ActivePress{std::move(keep), std::move(*mic), press_instant, std::string(source), code, feed_tx,
                               tally, id});
    }
    host_.play_cue(Cue::start);
    emit_state(DictationState::Listening);
    // Ends a press whose release does not come. The timer is not cancelled by a normal release: it
    // names the press by id, so it finds no match if that press is over and a later one is held.
    run_at(Clock::deadline_after(host_.clock().awake(), kPressLimit), [this, id] {
        finish_press(ReleaseCause{ReleaseCause::Kind::timer, {}, 0, id}, host_.clock().awake());
    });
    std::string source_text = source == "mouse" ? std::string("mouse") : host_.trigger_key_name(code);
    host_.emit_record("dictate-pressed", records::DictatePressed{id, std::move(source_text), device, device_rate,
                                                                  mic_open_ms, wanted, fell_back, recording});
}

// ---- release ----

void Dictate::finish_press(const ReleaseCause& cause, Nanos release_instant) {
    std::optional<ActivePress> p;
    {
        auto g = active_press_.lock_or_fault("active press");
        if (!g->has_value()) return;
        const ActivePress& held = **g;
        bool match = false;
        switch (cause.kind) {
            // A key must match in source and code, a chord ends any press made by keys, a lost
            // release ends whatever is held, and the timer must name the same press.
            case ReleaseCause::Kind::key: match = held.source == cause.source && held.code == cause.code; break;
            case ReleaseCause::Kind::chord: match = held.source == "keys"; break;
            case ReleaseCause::Kind::lost: match = true; break;
            case ReleaseCause::Kind::timer: match = held.id == cause.press_id; break;
        }
        if (!match) return;
        p.swap(*g);
    }
    const std::uint64_t release_ms = now_ms();
    last_release_ms_.store(release_ms);
    host_.play_cue(Cue::stop);
    stop_mic_thread(p->mic);
    // Clamped at zero, in case the release instant lies before the press instant.
    const Nanos held = std::max(release_instant - p->press_instant, Nanos{0});
    std::optional<records::DropWhy> why;
    // A lost release or a chord is named as such even if the press was also short. The time limit
    // is exempt from the short check and counts as a normal finish.
    if (cause.kind == ReleaseCause::Kind::lost) why = records::DropWhy::Lost;
    else if (cause.kind == ReleaseCause::Kind::chord) why = records::DropWhy::Chord;
    else if (cause.kind != ReleaseCause::Kind::timer && held < kShortPress) why = records::DropWhy::Short;
    const std::uint64_t id = p->id;

    // A lost release keeps its audio although it is not transcribed; chord and short presses lose
    // theirs.
    if (!why || *why == records::DropWhy::Lost) {
        // Named from the release time, the same value passed to emit_dictate_kept, so both work
        // out the same history id.
        p->keep.name_for(records::history_id(release_ms, id));
        auto keep = std::make_shared<KeepWriter>(std::move(p->keep));
        run_detached([this, id, keep, release_ms] { emit_dictate_kept(id, std::move(*keep), release_ms); });
    } else {
        p->keep.abandon();
    }

    if (!why) {
        // The finish message follows the sound already queued, so the stream reads the recording
        // up to its end before it learns of the release.
        if (!p->feed.closed()) p->feed.send(FeedMessage::finish(p->tally->silent(), release_ms, release_instant));
        bool waiting;
        {
            // An entry still in the table means that no ticket has come for this press.
            auto g = pending_streams_.lock_or_fault("pending streams");
            waiting = g->count(id) > 0;
        }
        if (waiting) {
            emit_state(DictationState::Writing);
            // The ticket, this timer and an abandon compete for the entry, and whichever erases it
            // under the lock handles it. If the ticket came in time, the timer finds nothing and
            // does nothing.
            run_at(Clock::deadline_after(host_.clock().awake(), kTicketWait), [this, id] {
                std::optional<PendingStream> expired;
                {
                    auto g = pending_streams_.lock_or_fault("pending streams");
                    auto it = g->find(id);
                    if (it != g->end()) {
                        expired.emplace(std::move(it->second));
                        g->erase(it);
                    }
                }
                if (!expired) return;
                expired.reset();  // closes its feed and frees the queued audio
                fail_dictation(id, FailStage::Key, "no key 15 s after release", std::nullopt, FailCause::NoKey);
            });
        } else if (p->feed.closed()) {
            // No entry and a closed feed mean the stream has already ended, so no text is left to
            // wait for.
            emit_state(DictationState::Idle);
        } else {
            emit_state(DictationState::Writing);
        }
        p->feed.reset();
    } else {
        // A stream already running learns of the drop from this message; one still waiting is
        // removed by the next call.
        if (!p->feed.closed()) p->feed.send(FeedMessage::abandon());
        drop_pending_stream(id);
        host_.emit_record("dictate-dropped", records::DictateDropped{id, *why, whole_ms(held)});
        emit_state(DictationState::Idle);
        p->feed.reset();
    }
    p.reset();
}

// ---- kept audio ----

void Dictate::give_up(const std::string& hid, const std::string& why) {
    auto data = host_.data_folder();
    if (!data) return;  // nothing of it was written
    auto first = give_up_dictation(*data, hid);
    if (!first) log_warning("dictation", "dictation " + hid + ": " + first.error());
    else if (!*first) return;  // the pages were told already
    host_.emit_record("dictation-unkept", records::DictationUnkept{hid, why, data_folder_full(*data)});
}

// Runs on a detached thread after the release: gives the audio its final name, then adds its
// journal record. If either step fails the dictation is withdrawn, and the kept event still goes
// out with the error in it.
void Dictate::emit_dictate_kept(std::uint64_t id, KeepWriter keep, std::uint64_t released_at) {
    const std::string hid = records::history_id(released_at, id);
    auto kept = keep.rename(hid);
    if (!kept) {
        // Without its sound the dictation is not kept at all: the history never holds half of one.
        give_up(hid, kept.error());
        host_.emit_record("dictate-kept", records::DictateKept{id, hid, 0, 0, kept.error()});
        return;
    }
    // Read at this moment, not at the press, so a change of owner in between applies to this
    // record.
    std::optional<std::string> owner = *owner_.lock_or_fault("owner");
    std::optional<std::string> journal_error;
    auto data = host_.data_folder();
    if (!data) {
        journal_error = "no local data folder: " + data.error();
    } else {
        auto s = append_dictation_record_kept(*data, records::KeptRecord{hid, format_utc_ms(released_at),
                                                                         records::kept_audio_path(hid),
                                                                         kept->duration_ms, owner});
        if (!s) journal_error = s.error();
    }
    std::optional<std::string> error;
    if (journal_error) {
        error = "history: " + *journal_error;
        if (data) give_up(hid, *error);
    }
    host_.emit_record("dictate-kept", records::DictateKept{id, hid, kept->duration_ms, kept->bytes, error});
}

// ---- commands ----

void Dictate::connect_dictation(std::uint64_t id, records::Ticket ticket, std::string fallback) {
    std::optional<PendingStream> entry;
    {
        auto g = pending_streams_.lock_or_fault("pending streams");
        auto it = g->find(id);
        if (it == g->end()) return;
        entry.emplace(std::move(it->second));
        g->erase(it);
    }
    // The language set when the press began wins over the fallback sent with the ticket.
    std::string language = entry->language ? *entry->language : std::move(fallback);
    auto job = std::make_shared<StreamJob>(
        StreamJob{id, std::move(ticket), std::move(language), entry->press_instant, std::move(entry->feed)});
    if (entry->wake) {
        run_detached([this, job] {
            run_wake_word_task(*this, *job, runner_);
            // Assigning as many zero bytes as the key has writes over its characters in place
            // instead of merely shortening the string.
            job->ticket.key.value.assign(job->ticket.key.value.size(), '\0');
        });
        return;
    }
    run_detached([this, job] { run_stream_task(*job); });
}

// Engine and language are copied first, because the runner gets the job to change. A missing
// runner counts as no result.
void Dictate::run_stream_task(StreamJob& job) {
    const std::string engine = job.ticket.engine;
    const std::string language = job.language;
    StreamOutcome outcome = runner_ ? runner_(*this, job) : StreamOutcome(NoResult{});
    // From here sends to the feed are refused, which is how finish_press can tell that the stream
    // is over while the key is still down.
    job.feed.close();
    job.ticket.key.value.assign(job.ticket.key.value.size(), '\0');
    close_dictation(job.id, engine, language, std::move(outcome));
    // The pages have the final text; the engine's socket closes after it.
    if (job.close_after) std::exchange(job.close_after, nullptr)();
}

// Turns the outcome into events: no result rests the state, a failure is reported under its stage,
// and a transcript is written to the history and sent as the final text.
void Dictate::close_dictation(std::uint64_t id, const std::string& engine, const std::string& requested_language,
                              StreamOutcome outcome) {
    if (std::holds_alternative<NoResult>(outcome)) {
        emit_state(DictationState::Idle);
        return;
    }
    if (auto* f = std::get_if<StreamFailure>(&outcome)) {
        fail_dictation(id, stage_of(f->stage), f->message, engine, f->cause);
        return;
    }
    auto& t = std::get<Transcript>(outcome);
    auto [language, mode] = resolve_language(requested_language, t.language);
    const std::string hid = records::history_id(t.released_at, id);
    std::optional<std::string> history_error;
    // The heard line is written before the final goes out (a line that cannot be written is told in
    // it) and flushed to the disk after: the person never waits on the disk.
    UnsyncedJournalLine unsynced;
    // Blank text writes no history line, yet the final event still goes out with the text as it
    // is.
    if (!trim_white(t.text).empty()) {
        auto data = host_.data_folder();
        if (!data) {
            history_error = "no local data folder: " + data.error();
        } else {
            auto written = write_dictation_record_heard(
                *data, records::HeardRecord{hid, format_utc_ms(t.released_at), t.text, language});
            if (written)
                unsynced = std::move(*written);
            else
                history_error = written.error();
        }
        if (history_error && data) give_up(hid, *history_error);
    }
    // The return to Idle is delayed, and rest_pill_after checks then whether a newer press has
    // taken over.
    run_at(Clock::deadline_after(host_.clock().awake(), kSettleDelay), [this, id] { rest_pill_after(id); });
    host_.emit_record("dictate-final",
                      records::DictateFinal{id, t.text, language, mode, engine, t.transcribe_ms, hid, history_error,
                                            t.connect_ms, t.held_ms, t.released_at, t.silent});
    // The final event has already gone out without this error, so a failed flush reaches the pages
    // through the withdrawal event of give_up.
    if (auto s = unsynced.make_durable([this](int fd) { return host_.sync_file(fd); }); !s) {
        log_warning("dictation", "dictation " + hid + ": " + s.error());
        give_up(hid, s.error());
    }
}

// Takes the stream out under the lock and ends it outside it (ending it joins its thread).
void Dictate::drop_pending_stream(std::uint64_t id) {
    std::optional<PendingStream> dropped;
    {
        auto g = pending_streams_.lock_or_fault("pending streams");
        auto it = g->find(id);
        if (it != g->end()) {
            dropped.emplace(std::move(it->second));
            g->erase(it);
        }
    }
    dropped.reset();
}

// Drops a stream that is still waiting for its ticket; one already running is not touched.
void Dictate::abandon_dictation(std::uint64_t id) {
    drop_pending_stream(id);
    // An id above 2^40 (1,099,511,627,776) has its stream dropped but does not change the state.
    if (id > (std::uint64_t{1} << 40)) return;
    {
        // The press is still held, so the state stays as it is. Dropping the stream closed its
        // feed, and the release then finds neither an entry nor an open feed and goes to Idle.
        auto g = active_press_.lock_or_fault("active press");
        if (g->has_value() && (*g)->id == id) return;
    }
    emit_state(DictationState::Idle);
}

// Rests the state only if this is still the newest press and no key is held. If press 8 has begun,
// the delayed call for 7 does nothing.
void Dictate::rest_pill_after(std::uint64_t id) {
    if (id != last_press_id_.load()) return;
    if (press_held()) return;
    emit_state(DictationState::Idle);
}

// Call numbers must rise, so that messages arriving out of order do no harm. If the end of call 5
// comes before its start, ended becomes 5 and the start is ignored because 5 is not above 5. The
// end of call 4 leaves an active call 6 running. Call 0 clears both numbers, after which low
// numbers count again.
void Dictate::set_dictation_conversation(std::uint64_t call, bool on) {
    auto g = conversation_.lock_or_fault("conversation");
    if (call == 0) {
        g->active = 0;
        g->ended = 0;
    } else if (on) {
        if (call > g->ended && call > g->active) g->active = call;
    } else {
        g->ended = std::max(g->ended, call);
        if (g->active <= call) g->active = 0;
    }
}

std::optional<std::string> Dictate::language() { return *language_.lock_or_fault("language"); }

// Returns true if a conversation took the key, so the caller can tell that it is used up. The
// conversation lock is released before the instant is stored and the event sent.
bool Dictate::conversation_key(Nanos instant) {
    {
        auto g = conversation_.lock_or_fault("conversation");
        if (g->active == 0) return false;
    }
    *last_conversation_key_.lock_or_fault("conversation key") = instant;
    host_.emit("hey-mivo-key", "null");
    return true;
}

std::optional<Nanos> Dictate::last_conversation_key() { return *last_conversation_key_.lock_or_fault("conversation key"); }

// Reads both numbers under one lock, so the pair belongs to the same moment.
std::pair<std::uint64_t, std::uint64_t> Dictate::conversation_calls() {
    auto g = conversation_.lock_or_fault("conversation");
    return {g->active, g->ended};
}

}  // namespace mivo::dictation
