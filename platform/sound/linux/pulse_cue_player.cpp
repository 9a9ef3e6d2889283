/*
 * Hands cues from any calling thread to one playing thread through a single slot. play stores the
 * span and raises generation_; loop sleeps until that number differs from the one it last took.
 * The lock is released during the PulseAudio calls, so play does not wait for the sound. A cue
 * replaced before the thread takes it is never heard.
 */
#include "platform/sound/linux/pulse_cue_player.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::sound {

PulseCuePlayer::PulseCuePlayer() { thread_ = spawn_named("mivo-cues", [this] { loop(); }); }

PulseCuePlayer::~PulseCuePlayer() {
    {
        // stop_ changes under the lock so that the thread cannot miss it between testing and
        // sleeping. The join must end before the members that loop uses are destroyed.
        std::lock_guard lk(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PulseCuePlayer::play(std::span<const std::uint8_t> wav) {
    {
        std::lock_guard lk(lock_);
        next_ = wav;
        // A counter, not a comparison of spans, so the same sound asked for twice counts as a new
        // cue.
        ++generation_;
    }
    cv_.notify_all();
}

void PulseCuePlayer::loop() {
    std::uint64_t played = 0;
    std::unique_lock lk(lock_);
    for (;;) {
        cv_.wait(lk, [&] { return stop_ || generation_ != played; });
        if (stop_) return;
        // Number and span are taken under one lock, so they belong to the same call of play.
        played = generation_;
        std::span<const std::uint8_t> wav = next_;
        lk.unlock();
        WavFormat f;
        pa_simple* s = nullptr;
        // An image that is no such WAV leaves s null: nothing sounds, and the cue counts as
        // played.
        if (read_wav_format(wav, f)) {
            pa_sample_spec spec{PA_SAMPLE_S16LE, f.rate, std::uint8_t(f.channels)};
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            // At 48000 Hz stereo this is 7680 bytes.
            attr.tlength = f.rate * f.channels * 2 / 25;  // 40 ms ahead: a cut is heard soon
            attr.prebuf = std::uint32_t(-1);
            attr.minreq = std::uint32_t(-1);
            attr.fragsize = std::uint32_t(-1);
            int err = 0;
            s = pa_simple_new(nullptr, "Mivo", PA_STREAM_PLAYBACK, nullptr, "cue", &spec, nullptr, &attr, &err);
            if (!s) {
                lk.lock();
                bool tell = !told_failure_;
                told_failure_ = true;
                lk.unlock();
                if (tell) log_warning("sound", std::string("the cue sounds cannot play: ") + pa_strerror(err));
            }
        }
        bool cut = false;
        if (s) {
            // At 48000 Hz stereo: 480 frames of 4 bytes, 1920 bytes. This is how often a newer cue
            // or the stop is looked for.
            std::size_t piece = std::size_t(f.rate / 100) * f.channels * 2;
            for (std::size_t at = 0; at < f.data.size(); at += piece) {
                {
                    std::lock_guard g(lock_);
                    if (stop_ || generation_ != played) {
                        cut = true;
                        break;
                    }
                }
                std::size_t n = std::min(piece, f.data.size() - at);
                int err = 0;
                if (pa_simple_write(s, f.data.data() + at, n, &err) < 0) break;
            }
            int err = 0;
            // Flushing drops what is buffered; draining waits until it has sounded, as freeing the
            // stream at once would lose the cue's tail.
            if (cut)
                pa_simple_flush(s, &err);
            else
                pa_simple_drain(s, &err);
            pa_simple_free(s);
        }
        lk.lock();
    }
}

}  // namespace mivo::sound
