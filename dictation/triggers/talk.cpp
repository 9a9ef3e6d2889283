/*
 * Carries talk events from the key listener to the dictation engine. The sink stamps an event with
 * the awake clock, steps the tap detector under a lock and sends the resulting messages into a
 * channel; a single loop thread receives them in order and drives the engine, the input layer and
 * the host's events. Arming ties both ends together: the loop ends once its channel has no sender,
 * so disarming drops the listener and the slot's sender before it joins the thread.
 */
#include "dictation/triggers/talk.hpp"

#include "core/json/writer.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::dictation::triggers {
namespace {

struct SinkState {
    SinkState(Sender<TalkMessage> t, Clock& c, Schedule s) : tx(std::move(t)), clock(c), schedule(std::move(s)) {}
    Sender<TalkMessage> tx;
    Clock& clock;
    Schedule schedule;
    Guarded<TapState> tap;
};

void forward_talk_event(const std::shared_ptr<SinkState>& st, const TalkEvent& e) {
    const Nanos at = st->clock.awake();
    TalkEvent seen = e;
    // The detector treats an unheard release as a plain one, so it still completes a tap; the
    // message sent below keeps the original kind.
    if (seen.kind == TalkKind::ReleaseUnheard) seen.kind = TalkKind::Release;
    TapVerdict verdict;
    {
        auto tap = st->tap.lock();  // a poisoned lock is taken all the same
        verdict = step_tap_detector(*tap, seen, at);
    }
    // Another key has done its work by stepping the detector, where it breaks up a tap pair unless
    // a hold is already reported; the loop is not told.
    if (e.kind == TalkKind::OtherKey) return;
    switch (verdict) {
        case TapVerdict::Send: st->tx.send({e, at}); break;
        case TapVerdict::SecondPress: {
            // Sent in place of the Press, so the loop does not call start_press for the second
            // press.
            st->tx.send({TalkEvent::of(TalkKind::SecondPress), at});
            // The timer holds the state weakly: a strong pointer would keep a sender alive, and
            // disarming would wait in the join until the timer had run.
            std::weak_ptr<SinkState> weak = st;
            st->schedule(at + kTapSpan, [weak, at] {
                auto s = weak.lock();
                if (!s) return;
                bool held;
                {
                    auto tap = s->tap.lock();
                    held = check_tap_hold(*tap, at, s->clock.awake());
                }
                // Stamped with the moment the hold became due, not the moment the timer ran: a
                // second press at 250 ms gives 550 ms even if the timer is late.
                if (held) s->tx.send({TalkEvent::of(TalkKind::SecondPressHeld), at + kTapSpan});
            });
            break;
        }
        case TapVerdict::DoubleTap:
            // The release goes first, so the loop finishes the press before it handles the double
            // tap.
            st->tx.send({e, at});
            st->tx.send({TalkEvent::of(TalkKind::DoubleTap), at});
            break;
        case TapVerdict::HeldReleased:
            st->tx.send({e, at});
            st->tx.send({TalkEvent::of(TalkKind::HeldRelease), at});
            break;
    }
}

ReleaseCause key_release(const TalkEvent& e) {
    if (e.from_mouse()) return ReleaseCause{ReleaseCause::Kind::key, "mouse", e.button, 0};
    return ReleaseCause{ReleaseCause::Kind::key, "keys", e.chord, 0};
}

std::string object1(std::string_view key, std::string_view value) {
    std::string out = "{";
    json::append_string(out, key);
    out += ':';
    json::append_string(out, value);
    out += '}';
    return out;
}

}  // namespace

std::shared_ptr<TalkSink> make_talk_sink(Sender<TalkMessage> tx, Clock& clock, Schedule schedule) {
    // The tap state lives and dies with the sink, so a new arming starts without half a double tap
    // from the last one.
    auto st = std::make_shared<SinkState>(std::move(tx), clock, std::move(schedule));
    return std::make_shared<TalkSink>([st](const TalkEvent& e) { forward_talk_event(st, e); });
}

std::string_view front_name(std::uint8_t kind) {
    if (kind == 0) return "ordinary";
    if (kind == 2) return "unknown";
    return "elevated";
}

void on_double_tap(const TalkParts& parts, Nanos at, std::uint64_t generation, records::DoubleTapTalk talk) {
    Dictate& d = parts.dictate;
    // A message still queued from an earlier arming carries an older generation and is dropped
    // here.
    if (d.update_installing() || !d.armed() || generation != d.arming_generation()) return;
    if (auto key = d.last_conversation_key()) {
        // A conversation key stamped later than the tap counts as zero distance and so silences
        // it; a gap of exactly 900 ms is silenced too.
        const Nanos since = std::max(at - *key, Nanos{0});
        if (since <= kConversationQuiet) return;
    }
    auto language = d.language();
    // The record carries wall time, while `at` is awake time and serves only for measuring gaps.
    const auto now = records::event_ms(d.host().clock().wall_ms());
    d.host().emit_record("dictate-double-tap", records::DoubleTap{now, std::move(language), talk});
}

void on_talk_event(const TalkParts& parts, const TalkEvent& e, Nanos at, std::uint64_t generation) {
    Dictate& d = parts.dictate;
    DictationHost& host = d.host();
    switch (e.kind) {
        case TalkKind::Press:
            if (e.from_mouse()) {
                d.start_press("mouse", e.button, at, generation);
            } else {
                // The mask goes out before the press reaches the engine; its result is ignored, so
                // a failure does not hold up the press.
                if (e.source == kSourceKeys) (void)parts.layer.send_menu_mask();
                d.start_press("keys", e.chord, at, generation);
            }
            break;
        case TalkKind::Release: d.finish_press(key_release(e), at); break;
        case TalkKind::ChordBroken: d.finish_press(ReleaseCause{ReleaseCause::Kind::chord, {}, 0, 0}, at); break;
        case TalkKind::NextStyle: host.emit("dictate-next-style", "null"); break;
        case TalkKind::MouseOffered: {
            // A mouse button is accepted at once, which ends the choosing; for keys,
            // announce_trigger_choice clears the flag only when it accepts the mask.
            parts.settings.choosing.store(false);
            std::string code;
            // The button number travels as a JSON string, so button 4 is sent as "4" with its
            // quotes.
            json::append_string(code, std::to_string(static_cast<std::int64_t>(e.button)));
            host.emit("dictate-trigger-chosen", std::move(code));
            break;
        }
        case TalkKind::KeysOffered: {
            auto a = announce_trigger_choice(parts.settings, e.mask);
            host.emit(a.event, std::move(a.payload));
            break;
        }
        case TalkKind::ChoiceRefused: {
            std::string out = "{\"why\":";
            json::append_string(out, e.flag != 0 ? "quote" : "letter");
            out += ",\"keys\":";
            json::append_string(out, refused_combination_name(e.mask));
            out += '}';
            host.emit("dictate-trigger-refused", std::move(out));
            break;
        }
        case TalkKind::MaskKeys: (void)parts.layer.send_menu_mask(); break;
        case TalkKind::ReleaseLost: d.finish_press(ReleaseCause{ReleaseCause::Kind::lost, {}, 0, 0}, at); break;
        case TalkKind::DoubleTap: on_double_tap(parts, at, generation, records::DoubleTapTalk::HandsFree); break;
        case TalkKind::SecondPress:
            (void)parts.layer.send_menu_mask();
            (void)d.conversation_key(at);
            break;
        case TalkKind::SecondPressHeld:
            on_double_tap(parts, at, generation, records::DoubleTapTalk::PushToTalk);
            break;
        case TalkKind::HeldRelease: host.emit("hey-mivo-release", "null"); break;
        case TalkKind::OtherKey: break;
        case TalkKind::Unheard: host.emit("dictate-unheard", object1("front", front_name(e.flag))); break;
        case TalkKind::ReleaseUnheard:
            host.emit("dictate-release-unheard",
                      object1("key", e.from_mouse() ? std::string("mouse") : trigger_key_name(e.chord)));
            d.finish_press(key_release(e), at);
            break;
    }
}

// ---- arming ----

Arming::~Arming() {
    std::lock_guard g(key_threads_m_);
    listener_.reset();
    *talk_sender_slot_.lock() = Sender<TalkMessage>();
    join_loop();
}

void Arming::join_loop() {
    // Callers first drop the senders, or this would block for good. With no thread started, or one
    // already joined, it does nothing.
    if (loop_.joinable()) loop_.join();
}

bool Arming::key_threads_running() {
    std::lock_guard g(key_threads_m_);
    return listener_ != nullptr;
}

Result<bool> Arming::arm(bool on) {
    std::lock_guard g(key_threads_m_);
    if (!on) {
        // Cleared before the loop drains, so double taps still in the queue are ignored by
        // on_double_tap.
        dictate_.set_armed(false);
        listener_.reset();
        *talk_sender_slot_.lock() = Sender<TalkMessage>();
        join_loop();
        // Comes after the join, when no event handler of the loop can still be running.
        dictate_.arm(false);
        return true;
    }
    dictate_.set_armed(true);
    // Arming while the key threads run only sets the flag; the loop and its generation stay as
    // they are.
    if (listener_) return true;
    const std::uint64_t generation = dictate_.arm(true);
    auto [tx, rx] = make_channel<TalkMessage>();
    *talk_sender_slot_.lock() = tx;
    // A loop left from a half arming ends now that its channel has no sender.
    join_loop();
    // The loop gets its own copy of these references; the objects behind them must outlive the
    // thread, which the destructor joins.
    TalkParts parts{dictate_, hooks_.settings, hooks_.layer};
    auto loop = try_spawn_named("dictate", [parts, rx = std::make_shared<Receiver<TalkMessage>>(std::move(rx)), generation] {
        while (auto m = rx->recv()) on_talk_event(parts, m->event, m->at, generation);
    });
    if (!loop) return fail(loop.error());
    loop_ = std::move(*loop);
    Dictate* d = &dictate_;
    auto sink = make_talk_sink(tx, hooks_.clock, [d](Nanos at, std::function<void()> fn) { d->run_at(at, std::move(fn)); });
    tx.reset();
    auto listener = KeyListener::start(hooks_, std::move(sink));
    // On failure the loop stays waiting on the slot's sender and listener_ stays null, so a later
    // arm(true) replaces that loop and arm(false) ends it.
    if (!listener) return fail(listener.error());
    listener_ = std::move(*listener);
    return true;
}

}  // namespace mivo::dictation::triggers
