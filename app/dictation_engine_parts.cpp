/*
 * Takes the triggers' engine parts and replaces the ones the program supplies itself. The
 * callbacks hold the desk and quit path weakly and lock them on each call.
 */
#include "app/dictation_engine_parts.hpp"

#include "app/windows/cue_sounds.hpp"
#include "dictation/triggers/commands.hpp"

namespace mivo::app {

dictation::EngineParts dictation_engine_parts(std::weak_ptr<windows::Desk> desk, std::weak_ptr<QuitPath> quit,
                                              std::shared_ptr<audio::Backend> sound, std::shared_ptr<AppEvents> events) {
    dictation::EngineParts parts = dictation::triggers::engine_parts();
    parts.capture_active = [desk] {
        // Once the desk is gone, this answers that nothing is being recorded.
        const auto d = desk.lock();
        return d && d->recording();
    };
    parts.play_cue = [desk](dictation::Cue cue) {
        const auto d = desk.lock();
        if (d && d->cues()) windows::play_cue_sound(*d->cues(), static_cast<std::uint8_t>(cue));
    };
    parts.update_installing = [quit] {
        const auto q = quit.lock();
        return q && q->flags.idle_install_pending.load();
    };
    // Without a sound backend or events, the parts keep what engine_parts() gave them.
    if (sound) parts.sound = std::move(sound);
    if (events)
        parts.emit = [events](std::string_view event, std::string_view payload) { events->emit_text(event, payload); };
    return parts;
}

}  // namespace mivo::app
