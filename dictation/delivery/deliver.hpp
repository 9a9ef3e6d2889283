// One delivery of a dictated text: the said line of the journal, the paste into the focused text
// field (or into the window, proved by its program's request for the text, where nothing can be
// read of the focus) or, when that is not possible, the pill's card ("mivo://pill-card"), the
// outcome line ("pasted", "proved_paste" or "card"), and the measure that the page receives. The
// pages are told of the said line as soon as it is written ("dictation-said" {historyId,
// releasedAt, said, text, app}, both texts empty for a password field), so that the history's row shows its text. Also the second half of the card (`dictation_after`, when the
// pill reports that the card was copied or closed) and the heard line of the engine.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/records/dictation_answers.hpp"
#include "dictation/delivery/paste.hpp"
#include "dictation/delivery/seam.hpp"

namespace mivo::dictation {

// What deliveries share for the whole process: the desktop layers, the clock, the paste state, the
// card's dictation, the last pasted dictation (the seam to the next one) and the count of
// deliveries begun.
struct DeliveryHost {
    std::shared_ptr<desktop::Desktop> desktop;
    std::shared_ptr<desktop::Clipboard> clipboard;
    std::shared_ptr<desktop::KeySender> keys;
    std::shared_ptr<desktop::Clipboard> primary;  // the primary selection; none where there is none
    Clock* clock = nullptr;  // default: the system clock
    std::function<Result<std::filesystem::path>()> data_folder;  // "no local data folder: " already said
    std::function<void(std::function<void()>)> start_restore;    // default: a thread of its own

    PasteState paste;
    std::mutex card_lock;
    std::optional<std::string> open_card_id;
    DictationSeam seam;
    std::atomic<std::uint64_t> delivery_sequence{0};

    Clock& clock_ref() { return clock ? *clock : system_clock(); }
    PasteEnv paste_env();
};

using Emit = std::function<void(std::string_view event, json::Value payload)>;

struct Delivery {
    records::Delivered measure;
    std::optional<FocusTarget> target;  // only when the text was pasted
};

// One dictation as the page hands it over for delivery.
struct Dictated {
    std::string id;                 // its history id (the journal's and the kept audio's)
    std::string text;               // what is pasted: the text after clean-up
    std::string said;               // what the speech service heard, for the journal
    std::string language;           // the language the service heard
    std::uint64_t released_at = 0;  // Unix ms of the key's release, where the wait is measured from
};

Delivery deliver_dictation(DeliveryHost& host, const Emit& emit, const Dictated& dictated,
                           const Result<std::filesystem::path>& data);

// The pill reported what became of its card: "copied", "copy-failed" (with its error) or "closed".
void dictation_after(DeliveryHost& host, const Emit& emit, std::string_view outcome, std::optional<std::string> id,
                     std::optional<std::string> error);

// A dictation one of whose lines could not be written is taken out of the history (see
// give_up_dictation), and the pages are told once: "dictation-unkept" {historyId, error}.
void give_up_and_tell(const Emit& emit, const std::filesystem::path& data, const std::string& id, const std::string& why);

Status record_dictation_heard(DeliveryHost& host, const std::string& id, const std::string& heard,
                              const std::string& language, std::uint64_t at_ms);

}  // namespace mivo::dictation
