// Whether a paste landed in a window whose focus could not be read: nothing tells where the keys
// went inside it, so the paste counts only once the window's own program (the desktop's client that
// made the window) has asked for the clipboard's content after the keys, within a bound. A request
// from any other program proves nothing (a clipboard manager takes its copy of every new content),
// nor does one that came before the keys.
//
// Some programs ask for the content on every paste key, whatever has the focus: a browser built on
// Chromium reads it for the page's "paste" event (a button or the page itself in focus), and once
// more when a field takes the text. Such a program's paste counts from its second request.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::dictation {

// How long after the keys a program's request for the text still proves the paste. Measured beside
// eight busy loops (bench_chromium_delivery --before 1, three rounds of 30): the whole paste, the
// clipboard, the keys and Chromium's second request, took 32 to 48 ms at p95 and 144 ms at most;
// by hand xterm's and Firefox's request came within 13 ms. A program that asks later keeps the card
// (its text still lands: the clipboard comes back only once the window has handled the keys).
inline constexpr std::chrono::milliseconds kPasteProofTime{500};

// The refusal of a paste that nothing took: "nothing took the paste in 500 ms".
std::string unproved_paste_text(std::chrono::milliseconds bound = kPasteProofTime);

// How many requests for the content a paste that lands makes in a program whose window has this
// class (X11's WM_CLASS class): two for Chromium and Google Chrome, one for any other.
std::size_t paste_requests(std::string_view window_class);

// One request for the content, as it came: the program that asked (none when the desktop could not
// tell) and when, on the awake clock.
struct ContentRequest {
    std::optional<desktop::ClientId> client;
    Nanos at{0};
};

// What proves one paste: the window's program, the moment the keys went out, how many of its
// requests a landed paste makes, and the bound.
struct ProofRule {
    desktop::ClientId client = 0;
    Nanos keys_at{0};
    std::size_t requests = 1;
    Nanos bound = kPasteProofTime;
};

enum class Proof { proved, waiting, unproved };

// The verdict on the requests seen so far at `now`: proved once the window's program made enough
// requests after the keys and within the bound; unproved once the bound has passed without them.
Proof judge_paste(const ProofRule& rule, const std::vector<ContentRequest>& requests, Nanos now);

// Watches the selections that a paste fills for requests of their content while it lives, and waits
// for the verdict. Each request is stamped on the clock when the selection tells of it; the
// requesting window's program is asked of the desktop afterwards, on the waiting thread.
class PasteWitness {
public:
    // Starts watching every selection given (null ones are left out).
    PasteWitness(desktop::Desktop& desktop, Clock& clock, const std::vector<desktop::Clipboard*>& selections);
    // Stops watching.
    ~PasteWitness();
    PasteWitness(const PasteWitness&) = delete;
    PasteWitness& operator=(const PasteWitness&) = delete;

    // Whether every selection can tell who asks for its content.
    bool watching() const { return watching_; }
    // Waits until the rule's verdict is proved or unproved.
    Proof wait(const ProofRule& rule);

private:
    struct Seen;
    desktop::Desktop& desktop_;
    Clock& clock_;
    std::vector<desktop::Clipboard*> selections_;
    std::shared_ptr<Seen> seen_;
    bool watching_ = true;
};

}  // namespace mivo::dictation
