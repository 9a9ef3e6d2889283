/*
 * Runs a wake-phrase request by putting a copying loop between the press's audio feed and an
 * ordinary stream session. The loop has its own thread and forwards each message it receives
 * through a new channel, while the session reads the other end on the calling thread. Once both
 * are done, the session's outcome picks the closing event, and the loop's copy of the audio
 * becomes a clip if the session failed after a release. The clips sit in one mutex-guarded list,
 * from which a take removes them.
 */
#include "dictation/engine/wake_task.hpp"

#include <deque>
#include <mutex>

#include "core/json/writer.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::dictation {
namespace {

struct Clips {
    std::mutex m;
    // Oldest clip at the front. Ids are not checked for duplicates; a take gives the older of two
    // equal ones first.
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list;
};
Clips& clips() {
    static Clips c;
    return c;
}

void member(std::string& out, std::string_view key) {
    // A size above 1 means something already follows the opening brace, so a comma is due; out
    // must therefore start as "{". Keys are written without escaping and must be plain literals.
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
}
void text_member(std::string& out, std::string_view key, std::string_view value) {
    member(out, key);
    json::append_string(out, value);
}
void number_member(std::string& out, std::string_view key, std::optional<std::uint64_t> value) {
    member(out, key);
    // A missing number is written as null, so the key is present in the payload either way.
    out += value ? std::to_string(*value) : "null";
}

}  // namespace

void keep_wake_clip(std::uint64_t id, std::vector<std::uint8_t> audio) {
    auto& c = clips();
    std::lock_guard g(c.m);
    c.list.emplace_back(id, std::move(audio));
    while (c.list.size() > kWakeClipsKept) c.list.pop_front();
}

std::optional<std::vector<std::uint8_t>> take_wake_clip(std::uint64_t id) {
    auto& c = clips();
    std::lock_guard g(c.m);
    for (auto it = c.list.begin(); it != c.list.end(); ++it) {
        if (it->first != id) continue;
        auto audio = std::move(it->second);
        c.list.erase(it);
        return audio;
    }
    return std::nullopt;
}

WakeWordsResult run_wake_words(FeedReceiver& feed, FeedSender out, Clock& clock, Nanos deadline) {
    WakeWordsResult r;
    for (;;) {
        bool ended = false;
        auto m = feed.recv_until(clock, deadline, &ended);
        if (!m) {
            feed.close();
            out.reset();
            // A feed that ends without a finish still returns its audio, but with no
            // finish_instant, so the task will not keep it as a clip.
            if (ended) return r;
            return {};  // the deadline came first: nothing to rescue
        }
        // The kind, the audio and the release times are read here, before the message is moved
        // into send.
        const bool audio = m->kind == FeedMessage::Kind::audio;
        if (audio) r.audio.insert(r.audio.end(), m->audio.begin(), m->audio.end());
        if (m->kind == FeedMessage::Kind::finish) {
            r.finish_instant = m->release_instant;
            r.finish_time = m->released_at;
        }
        out.send(std::move(*m));  // dropped once the session has stopped reading; the copy stays
        if (!audio) {
            feed.close();
            out.reset();
            return r;
        }
    }
}

void run_wake_word_task(Dictate& dictate, StreamJob& job, const Dictate::StreamRunner& runner) {
    DictationHost& host = dictate.host();
    const std::string engine = job.ticket.engine;
    auto [tx, rx] = make_channel<FeedMessage>();
    StreamJob session{job.id, job.ticket, job.language, job.press_instant, std::move(rx), false};

    WakeWordsResult words;
    FeedReceiver feed = std::move(job.feed);
    Clock& clock = host.clock();
    std::thread loop = spawn_named("dictate-wake", [&words, &feed, out = std::move(tx), &clock]() mutable {
        words = run_wake_words(feed, std::move(out), clock, Clock::deadline_after(clock.awake(), kWakeWordsLimit));
    });
    StreamOutcome outcome = runner ? runner(dictate, session) : StreamOutcome(NoResult{});
    // The loop may still be forwarding when the session ends early. It goes on copying until the
    // finish, the feed's end or the deadline, so the audio after an early failure is kept too.
    session.feed.close();
    session.ticket.key.value.assign(session.ticket.key.value.size(), '\0');
    // The loop writes words and uses feed by reference, so words may be read only after this join.
    // The wait can last until the loop's deadline.
    loop.join();

    // No result means no event and no clip.
    if (std::holds_alternative<NoResult>(outcome)) return;
    if (auto* f = std::get_if<StreamFailure>(&outcome)) {
        std::optional<std::uint64_t> held_ms, spoke_until;
        if (words.finish_instant && !words.audio.empty()) {
            // A release instant before the press counts as 0, which also keeps the unsigned cast
            // in range. Fractions are cut: 1234.9 ms gives 1234.
            const Nanos held = std::max(*words.finish_instant - job.press_instant, Nanos{0});
            held_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
            spoke_until = words.finish_time;
            // Stored before the event goes out, so a listener that asks for the clip at once finds
            // it.
            keep_wake_clip(job.id, std::move(words.audio));
        }
        host.emit("wake-failed", wake_failed_payload(job.id, engine, *f, held_ms, spoke_until));
        return;
    }
    const auto& t = std::get<Transcript>(outcome);
    host.emit("wake-final", wake_final_payload(job.id, engine, resolve_language(job.language, t.language).first, t));
    // The close left over from the session runs after the final event, so the event does not wait
    // for it. The exchange empties the member first, so it cannot run twice.
    if (session.close_after) std::exchange(session.close_after, nullptr)();
}

std::string wake_final_payload(std::uint64_t id, const std::string& engine, const std::string& language,
                               const Transcript& t) {
    // The calls below set the member order, so a new key must be put at its sorted place.
    std::string out = "{";
    number_member(out, "connectMs", t.connect_ms);
    text_member(out, "engine", engine);
    number_member(out, "heldMs", t.held_ms);
    number_member(out, "id", id);
    text_member(out, "language", language);
    number_member(out, "spokeUntil", t.released_at);
    text_member(out, "text", t.text);
    number_member(out, "transcribeMs", t.transcribe_ms);
    return out + "}";
}

std::string wake_failed_payload(std::uint64_t id, const std::string& engine, const StreamFailure& failure,
                                std::optional<std::uint64_t> held_ms, std::optional<std::uint64_t> spoke_until) {
    std::string out = "{";
    text_member(out, "engine", engine);
    number_member(out, "heldMs", held_ms);
    number_member(out, "id", id);
    text_member(out, "message", failure.message);
    member(out, "rescuable");
    // Presence decides, not the value: a hold of 0 ms still gives true, and no hold gives
    // "heldMs":null with false.
    out += held_ms ? "true" : "false";
    number_member(out, "spokeUntil", spoke_until);
    text_member(out, "stage", failure.stage);
    return out + "}";
}

}  // namespace mivo::dictation
