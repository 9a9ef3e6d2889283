/*
 * Reads the four microphone consent values and turns the first denying one into an enum value, a
 * text or a failure. The values are judged as UTF-8 text by consent_denies, which relies on the
 * small decoder above it. check_mic_zeroes joins the parts for a microphone that delivered only
 * zeroes: it notes the device, reads the switches and picks the failure.
 */
#include "capture/audio/mic_privacy.hpp"

#include <algorithm>

#include "capture/session/capture_log.hpp"

namespace mivo::capture::audio {

namespace {

bool is_space(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at i (invalid bytes count as one replacement character).
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text also counts as invalid. Moving on by one byte
    // keeps the callers' loops advancing.
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits: C2 A0 starts as 0x02 and becomes 0xA0, the no-break space.
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_char(s, i);
        ++n;
    }
    return n;
}

}  // namespace

bool consent_denies(std::string_view value) {
    // White space counts too, as the length is taken before trimming.
    if (char_count(value) >= 64) return false;
    // Trim Unicode white space at both ends.
    std::size_t begin = 0, end = value.size();
    // begin moves only past a character that proved to be a space, so it stops in front of the
    // first other one.
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t at = i;
        if (!is_space(next_char(value, i))) break;
        begin = i;
        (void)at;
    }
    // Steps back over continuation bytes to the start of the last character, but not past begin. A
    // value of nothing but spaces ends with begin == end and fails the length test below.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80) --start;
        std::size_t j = start;
        if (!is_space(next_char(value, j))) break;
        end = start;
    }
    const std::string_view t = value.substr(begin, end - begin);
    if (t.size() != 4) return false;
    constexpr std::string_view deny = "deny";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != deny[i]) return false;
    }
    return true;
}

std::optional<MicPrivacy> microphone_privacy_state(mivo::audio::Backend& be) {
    std::array<std::optional<std::string>, 4> values;
    // The index serves both as ConsentSwitch and as MicPrivacy, so the two enums must number the
    // switches alike. The lowest denying one wins: with user (1) and this_app (3) off, the answer
    // is user.
    for (int i = 0; i < 4; ++i) values[i] = be.mic_switch_setting(static_cast<mivo::audio::ConsentSwitch>(i));
    for (int i = 0; i < 4; ++i)
        if (values[i] && consent_denies(*values[i])) return static_cast<MicPrivacy>(i);
    return std::nullopt;
}


// A value that can be read is enough, whatever it says.
bool privacy_switches_read(mivo::audio::Backend& be) {
    for (int i = 0; i < 4; ++i)
        if (be.mic_switch_setting(static_cast<mivo::audio::ConsentSwitch>(i))) return true;
    return false;
}

std::string_view privacy_switch_text(MicPrivacy p) {
    switch (p) {
        case MicPrivacy::device: return "microphone access is off for this whole device";
        case MicPrivacy::user: return "microphone access is off for this user";
        case MicPrivacy::desktop_apps: return "\u00ablet desktop apps access your microphone\u00bb is off";
        case MicPrivacy::this_app: return "microphone access is off for Mivo itself";
    }
    return {};
}

std::string_view privacy_switch_word(MicPrivacy p) {
    switch (p) {
        case MicPrivacy::device: return "device";
        case MicPrivacy::user: return "user";
        case MicPrivacy::desktop_apps: return "desktopApps";
        case MicPrivacy::this_app: return "thisApp";
    }
    return {};
}

HalfFailure microphone_refused() {
    return HalfFailure{CaptureError{ErrorKind::refused, std::string(kMicAccessText)}, FailureClass::denied};
}

void note_zero_mic(std::vector<std::string>& tested, std::string_view id) {
    if (std::find(tested.begin(), tested.end(), id) == tested.end()) tested.emplace_back(id);
}

HalfFailure check_mic_zeroes(mivo::audio::Backend& be, mix::MixerLock& mixer, const std::string& device_id) {
    {
        // The block ends the lock before the switches are read and the log is written. A poisoned
        // lock costs only the note, not the answer.
        auto g = mixer.lock();
        if (!g.poisoned()) note_zero_mic(g->tested_microphones, device_id);
    }
    if (auto p = microphone_privacy_state(be)) {
        capture_log(LogLevel::warning, "microphone sent only zeroes and is switched off: " + std::string(privacy_switch_text(*p)));
        return microphone_refused();
    }
    // What is known: the sound was silence; the switches read on only where there are any to read.
    return plain_failure(std::string(privacy_switches_read(be) ? kZeroesSwitchesOn : kZeroesNoSwitch));
}

}  // namespace mivo::capture::audio
