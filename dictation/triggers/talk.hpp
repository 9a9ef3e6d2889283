// The talk-event path between the key hooks and the dictation engine: the sink that stamps each event
// and tells double taps apart, the loop "dictate" that acts on the events one at a time, and arming
// (dictate_arm), which starts and stops the loop and the key threads together.
//
// Lock order: key_threads, then talk_sender_slot, then the engine's own locks.
#pragma once
#include <memory>
#include <mutex>
#include <thread>

#include "dictation/engine/channel.hpp"
#include "dictation/engine/dictate.hpp"
#include "dictation/triggers/key_threads.hpp"
#include "dictation/triggers/tap_detector.hpp"

namespace mivo::dictation::triggers {

// A double tap this close after a conversation key is not reported.
inline constexpr Nanos kConversationQuiet = std::chrono::milliseconds(900);

struct TalkMessage {
    TalkEvent event;
    Nanos at{0};
};

// Runs fn once the awake clock reaches `at` (the engine's timer thread).
using Schedule = std::function<void(Nanos at, std::function<void()> fn)>;

// The talk-event sink: stamps each event with the clock's awake time, runs the tap detector, and sends
// the events (or their double-tap forms) into the channel; a second press schedules its hold check.
std::shared_ptr<TalkSink> make_talk_sink(Sender<TalkMessage> tx, Clock& clock, Schedule schedule);

// What the loop acts on.
struct TalkParts {
    Dictate& dictate;
    TriggerSettings& settings;
    input::InputLayer& layer;
};

void on_talk_event(const TalkParts& parts, const TalkEvent& e, Nanos at, std::uint64_t generation);
void on_double_tap(const TalkParts& parts, Nanos at, std::uint64_t generation, records::DoubleTapTalk talk);

// The "front" of "dictate-unheard": 0 ordinary, 2 unknown, anything else elevated.
std::string_view front_name(std::uint8_t kind);

class Arming {
public:
    Arming(Dictate& dictate, KeyHooks& hooks) : dictate_(dictate), hooks_(hooks) {}
    ~Arming();
    Arming(const Arming&) = delete;
    Arming& operator=(const Arming&) = delete;

    // The body of dictate_arm: true, or why the loop or the key threads could not start.
    Result<bool> arm(bool on);
    bool key_threads_running();

private:
    void join_loop();

    Dictate& dictate_;
    KeyHooks& hooks_;
    std::mutex key_threads_m_;
    std::unique_ptr<KeyListener> listener_;
    Guarded<Sender<TalkMessage>> talk_sender_slot_;
    std::thread loop_;
};

}  // namespace mivo::dictation::triggers
