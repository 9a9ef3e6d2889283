// Payloads of the dictation events that the engine and delivery send to every window:
// "dictate-state", "dictate-pressed", "dictate-dropped", "dictate-failed", "dictate-final",
// "dictate-kept", "dictate-double-tap", "wake-status" (also the answer of `wake_status` and
// `wake_set`), "mivo://dictation-after" and "mivo://dictation-learned".
//
// These records are only written (mivo::json::write), never read back. Times are milliseconds since
// the Unix epoch; durations ending in "Ms" are whole milliseconds.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

// The text that names one dictation in the journal, its kept audio and the history commands: the
// release time in lowercase hex (no leading zeros), "-d", the dictation id in decimal.
// history_id(1700000000000, 7) == "18bcfe56800-d7".
std::string history_id(std::uint64_t release_ms, std::uint64_t dictation_id);

// Milliseconds since the Unix epoch as event payloads carry them: a clock set before 1970 gives 0.
constexpr std::uint64_t event_ms(std::int64_t unix_ms) {
    return unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
}

// ---- "dictate-state" ----
enum class DictationState { Opening, Listening, Writing, Idle, Failed };

struct DictateState {
    DictationState state = DictationState::Idle;
    std::uint64_t at = 0;
    std::optional<std::uint64_t> id;  // key left out when absent
};

// ---- "dictate-pressed" ----
struct DictatePressed {
    std::uint64_t id = 0;
    std::string source;  // "mouse", or the trigger key's name as the trigger settings spell it
    std::string device;
    std::uint32_t device_rate = 0;
    std::uint64_t mic_open_ms = 0;
    std::optional<std::string> wanted;  // null when the default device was asked for
    bool fell_back = false;
    bool recording = false;
};

// ---- "dictate-dropped" ----
enum class DropWhy { Updating, Short, Chord, Lost };

struct DictateDropped {
    std::optional<std::uint64_t> id;  // null for Updating
    DropWhy why = DropWhy::Short;
    std::uint64_t held_ms = 0;  // 0 for Updating
};

// ---- "dictate-failed" ----
enum class FailStage { Mic, Key, Engine, Connect, Send, Receive, Finish };
// What failed, as the pages tell it: no microphone at all, or one that would not open or went away;
// the speech service out of reach, refusing, closing before its answer, answering what cannot be
// read or more than a dictation holds, silent past the deadline, or a connection that broke off; no
// ticket in time.
enum class FailCause { NoMicrophone, Microphone, Unreachable, Refused, Closed, Unreadable, TooLong, Silent, Broken, NoKey };

struct DictateFailed {
    std::optional<std::uint64_t> id;
    FailStage stage = FailStage::Mic;
    std::string message;
    std::optional<std::string> engine;  // the ticket's engine text unchanged; null for Mic and Key
    FailCause cause = FailCause::Broken;
};

// ---- "dictate-final" ----
enum class LanguageMode { Auto, Set };

// "auto" exactly when the asked-for language is exactly "auto".
constexpr LanguageMode language_mode_of(std::string_view asked) {
    return asked == "auto" ? LanguageMode::Auto : LanguageMode::Set;
}

struct DictateFinal {
    std::uint64_t id = 0;
    std::string text;
    std::string language;
    LanguageMode language_mode = LanguageMode::Set;
    std::string engine;
    std::uint64_t transcribe_ms = 0;
    std::string history_id;
    std::optional<std::string> history_error;
    std::uint64_t connect_ms = 0;
    std::uint64_t held_ms = 0;
    std::uint64_t released_at = 0;
    bool silent = false;
};

// ---- "dictate-kept" ----
struct DictateKept {
    std::uint64_t id = 0;
    std::string history_id;
    std::uint64_t ms = 0;     // 0 when keeping failed
    std::uint64_t bytes = 0;  // 0 when keeping failed
    std::optional<std::string> error;
};

// ---- "dictation-unkept" ----
// A dictation that could not be kept whole (its lines and kept audio are taken out of the history):
// its history id, the failure that made it so, and whether the disk was full then.
struct DictationUnkept {
    std::string history_id;
    std::string error;
    bool disk_full = false;  // the data folder's file system had no room left
};

// ---- "dictate-double-tap" ----
enum class DoubleTapTalk { HandsFree, PushToTalk };

struct DoubleTap {
    std::uint64_t at = 0;
    std::optional<std::string> language;
    DoubleTapTalk talk = DoubleTapTalk::PushToTalk;
};

// ---- "wake-status" ----
enum class WakeWhy { Unsupported, Off };

struct WakeStatus {
    bool listening = false;
    std::optional<std::string> device;
    std::optional<WakeWhy> why;

    friend bool operator==(const WakeStatus&, const WakeStatus&) = default;
};

// The status of a program without a wake-phrase detector, and of switched-off wake words.
inline WakeStatus wake_unsupported() { return WakeStatus{false, std::nullopt, WakeWhy::Unsupported}; }
inline WakeStatus wake_off() { return WakeStatus{false, std::nullopt, WakeWhy::Off}; }

// ---- "mivo://dictation-after" ----
enum class AfterOutcome { Copied, CopyFailed, Closed };

struct DictationAfter {
    std::optional<std::string> id;  // history id of the card's dictation
    AfterOutcome outcome = AfterOutcome::Closed;
    std::optional<std::string> error;
};

// ---- "mivo://dictation-learned" ----
enum class LearnOutcome { Next, Moved, Unreadable, TooLong, NotFound, Learned, NotAWord, Rewritten, Lost, Unchanged };

struct HeardWritten {
    std::string heard;
    std::string written;
};

struct Learned {
    std::string id;
    LearnOutcome outcome = LearnOutcome::Unchanged;
    std::vector<HeardWritten> pairs;
    std::uint32_t reads = 0;
    std::uint64_t answer_ms = 0;
};

// ---- declarations ----
inline const auto& record_info(const DictateState*) {
    using namespace mivo::json;
    static const auto info = record<DictateState>("DictateState", field("state", &DictateState::state),
                                                  field("at", &DictateState::at),
                                                  field("id", &DictateState::id).skip_if_absent());
    return info;
}

inline const auto& record_info(const DictatePressed*) {
    using namespace mivo::json;
    static const auto info = record<DictatePressed>(
        "DictatePressed", field("id", &DictatePressed::id), field("source", &DictatePressed::source),
        field("device", &DictatePressed::device), field("deviceRate", &DictatePressed::device_rate),
        field("micOpenMs", &DictatePressed::mic_open_ms), field("wanted", &DictatePressed::wanted),
        field("fellBack", &DictatePressed::fell_back), field("recording", &DictatePressed::recording));
    return info;
}

inline const auto& record_info(const DictateDropped*) {
    using namespace mivo::json;
    static const auto info =
        record<DictateDropped>("DictateDropped", field("id", &DictateDropped::id), field("why", &DictateDropped::why),
                               field("heldMs", &DictateDropped::held_ms));
    return info;
}

inline const auto& record_info(const DictateFailed*) {
    using namespace mivo::json;
    static const auto info =
        record<DictateFailed>("DictateFailed", field("id", &DictateFailed::id), field("stage", &DictateFailed::stage),
                              field("message", &DictateFailed::message), field("engine", &DictateFailed::engine),
                              field("cause", &DictateFailed::cause));
    return info;
}

inline const auto& record_info(const DictateFinal*) {
    using namespace mivo::json;
    static const auto info = record<DictateFinal>(
        "DictateFinal", field("id", &DictateFinal::id), field("text", &DictateFinal::text),
        field("language", &DictateFinal::language), field("languageMode", &DictateFinal::language_mode),
        field("engine", &DictateFinal::engine), field("transcribeMs", &DictateFinal::transcribe_ms),
        field("historyId", &DictateFinal::history_id), field("historyError", &DictateFinal::history_error),
        field("connectMs", &DictateFinal::connect_ms), field("heldMs", &DictateFinal::held_ms),
        field("releasedAt", &DictateFinal::released_at), field("silent", &DictateFinal::silent));
    return info;
}

inline const auto& record_info(const DictationUnkept*) {
    using namespace mivo::json;
    static const auto info = record<DictationUnkept>("DictationUnkept", field("historyId", &DictationUnkept::history_id),
                                                     field("error", &DictationUnkept::error),
                                                     field("diskFull", &DictationUnkept::disk_full));
    return info;
}

inline const auto& record_info(const DictateKept*) {
    using namespace mivo::json;
    static const auto info =
        record<DictateKept>("DictateKept", field("id", &DictateKept::id), field("historyId", &DictateKept::history_id),
                            field("ms", &DictateKept::ms), field("bytes", &DictateKept::bytes),
                            field("error", &DictateKept::error));
    return info;
}

inline const auto& record_info(const DoubleTap*) {
    using namespace mivo::json;
    static const auto info = record<DoubleTap>("DoubleTap", field("at", &DoubleTap::at),
                                               field("language", &DoubleTap::language), field("talk", &DoubleTap::talk));
    return info;
}

inline const auto& record_info(const WakeStatus*) {
    using namespace mivo::json;
    static const auto info =
        record<WakeStatus>("WakeStatus", field("listening", &WakeStatus::listening),
                           field("device", &WakeStatus::device), field("why", &WakeStatus::why));
    return info;
}

inline const auto& record_info(const DictationAfter*) {
    using namespace mivo::json;
    static const auto info =
        record<DictationAfter>("DictationAfter", field("id", &DictationAfter::id),
                               field("outcome", &DictationAfter::outcome), field("error", &DictationAfter::error));
    return info;
}

inline const auto& record_info(const HeardWritten*) {
    using namespace mivo::json;
    static const auto info = record<HeardWritten>("HeardWritten", field("heard", &HeardWritten::heard),
                                                  field("written", &HeardWritten::written));
    return info;
}

inline const auto& record_info(const Learned*) {
    using namespace mivo::json;
    static const auto info =
        record<Learned>("Learned", field("id", &Learned::id), field("outcome", &Learned::outcome),
                        field("pairs", &Learned::pairs), field("reads", &Learned::reads),
                        field("answerMs", &Learned::answer_ms));
    return info;
}

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::DictationState> {
    using E = mivo::records::DictationState;
    static constexpr std::string_view name = "DictationState";
    static constexpr std::array<std::pair<E, std::string_view>, 5> values{{{E::Opening, "opening"},
                                                                           {E::Listening, "listening"},
                                                                           {E::Writing, "writing"},
                                                                           {E::Idle, "idle"},
                                                                           {E::Failed, "failed"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::DropWhy> {
    using E = mivo::records::DropWhy;
    static constexpr std::string_view name = "DropWhy";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{
        {{E::Updating, "updating"}, {E::Short, "short"}, {E::Chord, "chord"}, {E::Lost, "lost"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::FailStage> {
    using E = mivo::records::FailStage;
    static constexpr std::string_view name = "FailStage";
    static constexpr std::array<std::pair<E, std::string_view>, 7> values{{{E::Mic, "mic"},
                                                                           {E::Key, "key"},
                                                                           {E::Engine, "engine"},
                                                                           {E::Connect, "connect"},
                                                                           {E::Send, "send"},
                                                                           {E::Receive, "receive"},
                                                                           {E::Finish, "finish"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::FailCause> {
    using E = mivo::records::FailCause;
    static constexpr std::string_view name = "FailCause";
    static constexpr std::array<std::pair<E, std::string_view>, 10> values{{{E::NoMicrophone, "no-microphone"},
                                                                            {E::Microphone, "microphone"},
                                                                            {E::Unreachable, "unreachable"},
                                                                            {E::Refused, "refused"},
                                                                            {E::Closed, "closed"},
                                                                            {E::Unreadable, "unreadable"},
                                                                            {E::TooLong, "too-long"},
                                                                            {E::Silent, "silent"},
                                                                            {E::Broken, "broken"},
                                                                            {E::NoKey, "no-key"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::LanguageMode> {
    using E = mivo::records::LanguageMode;
    static constexpr std::string_view name = "LanguageMode";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{{{E::Auto, "auto"}, {E::Set, "set"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::DoubleTapTalk> {
    using E = mivo::records::DoubleTapTalk;
    static constexpr std::string_view name = "DoubleTapTalk";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::HandsFree, "hands_free"}, {E::PushToTalk, "push_to_talk"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::WakeWhy> {
    using E = mivo::records::WakeWhy;
    static constexpr std::string_view name = "WakeWhy";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::Unsupported, "unsupported"}, {E::Off, "off"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::AfterOutcome> {
    using E = mivo::records::AfterOutcome;
    static constexpr std::string_view name = "AfterOutcome";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::Copied, "copied"}, {E::CopyFailed, "copy-failed"}, {E::Closed, "closed"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::LearnOutcome> {
    using E = mivo::records::LearnOutcome;
    static constexpr std::string_view name = "LearnOutcome";
    static constexpr std::array<std::pair<E, std::string_view>, 10> values{{{E::Next, "next"},
                                                                            {E::Moved, "moved"},
                                                                            {E::Unreadable, "unreadable"},
                                                                            {E::TooLong, "too-long"},
                                                                            {E::NotFound, "not-found"},
                                                                            {E::Learned, "learned"},
                                                                            {E::NotAWord, "not-a-word"},
                                                                            {E::Rewritten, "rewritten"},
                                                                            {E::Lost, "lost"},
                                                                            {E::Unchanged, "unchanged"}}};
};
