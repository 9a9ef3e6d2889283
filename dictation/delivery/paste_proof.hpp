// Whether a paste landed in a window whose focus could not be read: nothing tells where the keys
// went inside it, so the paste counts only once the window's own program (the desktop's client that
// made the window) has asked for the clipboard's content after the keys, within a bound. A request
// from any other program proves nothing (a clipboard manager takes its copy of every new content),
// nor does one that came before the keys.
//
// A browser built on Chromium asks for the content on every paste key, whatever has the focus: it
// reads it for the page's "paste" event (a button or the page itself in focus), a page's own paste
// listener may read it again, and a field that takes the text reads it once more, unless the
// listener's reading already gave it. So the count of its readings cannot tell a field's take from
// a listener's. What tells them apart is its asking for the list of formats: every reading asks for
// it a fixed number of times (the first, the paste event's, 5 times; each later one 7 times), and a
// field that took the text asks 3 times more once the text is in (measured on Chromium 156 under
// Xvfb, in a normal window and an --app one, for a textarea, a line field, an editable region, a
// button, the page's body and a textarea whose page cancels the paste, with and without a page
// listener that reads the text). Its paste counts only when it read the content at least twice and
// asked for the list of formats at least 3 times more than its readings do.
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

// What the requests of a program show of a paste that lands in it: the readings of the content it
// makes at least, and, for a program that reads the content whatever has the focus, the askings
// for the list of formats that its readings bring (the first, then each later one) and those that
// only a field that took the text adds.
struct PasteRequests {
    std::size_t readings = 1;
    struct Lists {
        std::size_t first = 0;
        std::size_t later = 0;
        std::size_t taken = 0;
    };
    std::optional<Lists> lists;
};

// What a paste that lands makes a program built on Chromium ask: two readings and the lists above
// (5, 7 and 3).
PasteRequests chromium_paste_requests();
// What a paste that lands makes a program ask, by its window's class (X11's WM_CLASS class):
// Chromium's for Chromium and Google Chrome, one reading for any other. A program of another class
// whose requests show Chromium's engine (an Electron application) is judged as Chromium all the same
// (judge_paste).
PasteRequests paste_requests(std::string_view window_class);

// Where Chromium's engine asks the answer of its requests to go (the property on its window).
inline constexpr std::string_view kChromiumSelection = "CHROME_SELECTION";

// One request of the content, as it came: the program that asked (none when the desktop could not
// tell), when, on the awake clock, and what it asked for.
struct ContentRequest {
    std::optional<desktop::ClientId> client;
    Nanos at{0};
    desktop::ClipAsk what = desktop::ClipAsk::content;
    bool chromium = false;  // it came from Chromium's engine (kChromiumSelection)
};

// What proves one paste: the window's program, the moment the keys went out, what its requests of
// a landed paste show, and the bound.
struct ProofRule {
    desktop::ClientId client = 0;
    Nanos keys_at{0};
    PasteRequests requests{};
    Nanos bound = kPasteProofTime;
};

enum class Proof { proved, waiting, unproved };

// The verdict on the requests seen so far at `now`: proved once the window's program made the
// requests of a landed paste after the keys and within the bound (Chromium's, once one of them came
// from its engine); unproved once the bound has passed without them.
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
