// The microphone permission commands: permissions_mic_check (which consent switch keeps the
// microphone from the program and, when none does and nothing records, a one-second listening test),
// permissions_open (the Settings page of a switch or of the sound devices), and the fixed answers
// of permissions_fix ("failed") and permissions_read (null).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/records/permission_answers.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

// The answer of the one-second test: which switch denies (then nothing was listened to), and the
// device flags of the test.
struct ListenOutcome {
    std::optional<records::MicSwitch> switch_;
    bool device = false;
    bool muted = false;
    bool opened = false;
    bool sound = false;
};

struct MicProbe {
    // The denying switch, read afresh.
    std::function<std::optional<records::MicSwitch>()> privacy;
    // The listening test (1000 ms on the chosen microphone, else the default one); none when the
    // test ended without a result.
    std::function<std::optional<ListenOutcome>(const std::optional<std::string>& uid)> listen;
};

// The probe over the audio layer of this process; the test runs on the blocking pool.
MicProbe system_mic_probe(std::shared_ptr<mivo::audio::Backend> be);

// The body of permissions_mic_check.
std::optional<records::MicCheck> mic_check(const MicProbe& probe, bool recording, std::optional<std::string> uid);

// The Settings page a key names ("mic", "sound"); none for any other key.
std::optional<std::string> settings_page(std::string_view key);

}  // namespace mivo::capture::audio
