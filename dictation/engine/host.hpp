// What the dictation engine needs of the program around it: sending events to the pages, the data
// folder, whether a meeting is being recorded, the cue sounds, the clock and the audio layer. The app hands in the
// real one; tests hand in their own and read back every event in order.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "platform/audio/audio.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {

enum class Cue { start = 0, stop = 1, tick = 2 };

class DictationHost {
public:
    virtual ~DictationHost() = default;
    // Sends one event with its JSON payload text to every window; a failure is dropped.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // The data folder, or the reason there is none (the text after "no local data folder: ").
    virtual Result<std::filesystem::path> data_folder() = 0;
    virtual bool capture_active() = 0;
    // Plays a cue without waiting for it.
    virtual void play_cue(Cue cue) = 0;
    virtual Clock& clock() = 0;
    // The audio layer the microphone is opened and listed on.
    virtual std::shared_ptr<mivo::audio::Backend> sound() = 0;
    // Makes an open file's written bytes durable: 0 or an errno. The journal's heard line is made
    // durable through it after the final text went out.
    virtual int sync_file(int fd) { return sync_file_to_disk(fd); }
    // An update install is pending or running: new presses are dropped with "updating". Read after
    // a press is counted in flight (sequentially consistent), so a pending idle install and a press
    // never both go ahead.
    virtual bool update_installing() { return false; }
    // The name of a trigger key as "dictate-pressed" shows it.
    virtual std::string trigger_key_name(std::uint64_t code) = 0;

    template <class R>
    void emit_record(std::string_view event, const R& record) {
        emit(event, json::write(record));
    }
};

}  // namespace mivo::dictation
