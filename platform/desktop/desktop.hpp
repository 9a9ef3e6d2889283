// The desktop as dictation delivery sees it: which window is in front and which process owns it,
// where the keyboard focus is inside it (a caret, or an accessible element with its kind and
// patterns), whether a window still answers, which program made a window; the clipboard as a paste
// uses it (a copy of its content, a put of formats marked secret or not, the give-back of what it
// held, its change counter and who asks for its content); and the keys of a paste.
//
// Each operation is one question to the desktop; retries and pauses belong to the callers, which run
// them on their own clock. A question may take several calls across to other processes; a caller
// bounds them all with a QuestionBudget, so that a hung application costs a reading no more than
// its budget.
//
// Elements are named by ids that the desktop hands out (the focused element, parents, children);
// an id stays usable until the caller releases it, and the same element keeps its id while it is
// held. A caller releases every id it was handed once it no longer needs it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::desktop {

using WindowId = std::uint64_t;
using ElementId = std::uint64_t;
// A program connected to the desktop, as the desktop tells programs apart: every window it makes
// is its own, whichever process or thread made it.
using ClientId = std::uint64_t;

// The focus inside a window's thread; the focus window is none when it cannot be read.
struct ThreadFocus {
    std::optional<WindowId> focus_window;
    bool caret = false;  // the thread shows a text caret
};

// The element that has the keyboard focus, as the accessibility layer describes it.
struct FocusedElement {
    ElementId id = 0;
    std::string role;                      // localized kind ("edit", "button"); empty when unknown
    bool edit = false;                     // its kind is an editable text
    std::optional<bool> value_read_only;   // none: no value interface; else whether it is read-only
    bool text_edit = false;                // it offers text editing
    // Whether its text is hidden as it is typed; none when the element does not say or the
    // question failed (such an element is never read).
    std::optional<bool> password = false;
    bool spinner = false;                  // a number box with up and down buttons
};

// The kinds of element that the readings of the focused window tell apart.
enum class ElementKind { other, edit, document, spinner };

// One element as a single cached reading gives it: its accessible name (empty when unreadable), its
// kind, its password flag (none when not reported or unreadable) and its children in the
// accessibility tree's order, at most as many as asked.
struct ElementNode {
    ElementId id = 0;
    std::string name;
    ElementKind kind = ElementKind::other;
    std::optional<bool> password;
    std::vector<ElementId> children;
};

// One step up the control view: the parent with its kind and password flag, or the desktop's root.
struct ParentElement {
    ElementId id = 0;
    bool root = false;
    ElementKind kind = ElementKind::other;
    std::optional<bool> password;
};

// The focused field's whole text and the caret, counted in UTF-16 units from its start (none when
// the field shows no caret).
struct FieldText {
    std::string text;
    std::optional<std::size_t> caret;
};

// A bound on the questions one thread asks of the desktop: none is asked once `until` has passed
// (it then answers as if nothing answered), and each call across to another process waits at most
// `per_call` and at most the time left.
struct QuestionBound {
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds per_call;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Bounds the questions of the calling thread from now on (none: no bound); gives the bound it
    // replaces. A desktop whose questions never wait may ignore it.
    virtual std::optional<QuestionBound> bound_questions(std::optional<QuestionBound> bound) {
        (void)bound;
        return std::nullopt;
    }
    virtual std::optional<WindowId> foreground_window() = 0;
    // How many times the window in front has changed since the desktop was opened: two readings
    // that agree say that no other window had the focus in between. None where the desktop cannot
    // tell.
    virtual std::optional<std::uint64_t> front_changes() { return std::nullopt; }
    virtual std::uint32_t window_process(WindowId window) = 0;
    // The kind of program the window says it belongs to (X11's WM_CLASS class, "XTerm"); none
    // where windows do not say.
    virtual std::optional<std::string> window_class(WindowId window) {
        (void)window;
        return std::nullopt;
    }
    // The program that made the window; none where the desktop cannot tell. Asks nothing of the
    // program and never waits, so it may be asked from any thread.
    virtual std::optional<ClientId> window_client(WindowId window) {
        (void)window;
        return std::nullopt;
    }
    // The executable's full path; none when the process cannot be asked.
    virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
    // None when the process or its token cannot be asked.
    virtual std::optional<bool> process_elevated(std::uint32_t pid) = 0;
    virtual bool self_elevated() = 0;
    // None when the window's thread cannot be asked.
    virtual std::optional<ThreadFocus> thread_focus(WindowId window) = 0;
    // Whether the accessibility layer can be used, or its failure text.
    virtual Status accessibility() = 0;
    // One asking for the focused element; none when nothing answered this time.
    virtual std::optional<FocusedElement> focused_element() = 0;
    // Whether the application of this process offers itself on the accessibility layer at all;
    // none when that cannot be told.
    virtual std::optional<bool> offers_accessibility(std::uint32_t pid) {
        (void)pid;
        return std::nullopt;
    }
    // Whether two elements are the same; none when the comparison failed.
    virtual std::optional<bool> same_element(ElementId a, ElementId b) = 0;
    // Whether the element still has the keyboard focus, asked of the element itself (one call
    // across to its application); false once it is gone; none when nothing answered.
    virtual std::optional<bool> element_focused(ElementId element) = 0;
    // The field's whole text through its text interface and the start of its selection (the caret
    // when nothing is selected); none when it has no text interface or the reading failed.
    virtual std::optional<FieldText> field_text(ElementId field) = 0;
    // The text before the start of the field's selection, at most `count` characters as the
    // application counts them (not necessarily UTF-16 units); none when it cannot be read.
    virtual std::optional<std::string> text_before_selection(ElementId field, std::size_t count) = 0;
    // The parent in the control view; none when it cannot be had.
    virtual std::optional<ParentElement> parent_element(ElementId element) = 0;
    // The element's name, kind, password flag and at most `child_limit` children in one reading;
    // none when the element cannot be read.
    virtual std::optional<ElementNode> read_element(ElementId element, std::size_t child_limit) = 0;
    // A document's or an edit field's content through its text interface, at most `max_units`
    // UTF-16 units; none when it offers no text interface or the reading failed.
    virtual std::optional<std::string> text_content(ElementId element, std::size_t max_units) = 0;
    // The content through its value interface; none when it offers none or the reading failed.
    virtual std::optional<std::string> value_content(ElementId element) = 0;
    // The caller is done with the element.
    virtual void release(ElementId element) = 0;
    // One ping of the window, answered within the time limit and not hung.
    virtual bool window_answers(WindowId window, std::chrono::milliseconds limit) = 0;
};

// One reading's budget: every question the calling thread asks of the desktop while this lives
// shares `total`, each call at most `per_call`; the bound before it comes back at its end.
class QuestionBudget {
public:
    QuestionBudget(Desktop& desktop, std::chrono::milliseconds total, std::chrono::milliseconds per_call)
        : desktop_(desktop),
          until_(std::chrono::steady_clock::now() + total),
          previous_(desktop.bound_questions(QuestionBound{until_, per_call})) {}
    ~QuestionBudget() { desktop_.bound_questions(previous_); }
    // The time is up: a further question would answer nothing.
    bool spent() const { return std::chrono::steady_clock::now() >= until_; }
    QuestionBudget(const QuestionBudget&) = delete;
    QuestionBudget& operator=(const QuestionBudget&) = delete;

private:
    Desktop& desktop_;
    std::chrono::steady_clock::time_point until_;
    std::optional<QuestionBound> previous_;
};

// The desktop's accessibility switch, the one its settings turn on for assistive tools
// (org.a11y.Status `IsEnabled` on the session bus): an application that finds it off when it
// starts (Chromium, Firefox) never offers its fields on the accessibility bus in that run.
struct AccessibilityState {
    bool on = false;
    bool screen_reader = false;  // a screen reader said it runs
};

class AccessibilitySwitch {
public:
    virtual ~AccessibilitySwitch() = default;
    // The switch as it stands, or why it cannot be read (no session bus, no accessibility bus).
    virtual Result<AccessibilityState> state() = 0;
    virtual Status set_on(bool on) = 0;
};

// One clipboard format: its name ("text/plain;charset=utf-8" for text) and its bytes.
struct ClipFormat {
    std::string name;
    std::string bytes;
};

inline constexpr const char* kTextFormat = "text/plain;charset=utf-8";

// Why the clipboard did not do what was asked: the kind, for the callers that tell them apart, and
// a person's sentence.
struct ClipFailure {
    enum class Kind {
        taken,       // another program took the clipboard: what it put there stays
        unanswered,  // the program that owns the content did not give it in time
        changed,     // a give-back found another content than the one it was to replace
    };
    Kind kind;
    std::string text;
};
template <class T>
using ClipResult = std::expected<T, ClipFailure>;
using ClipStatus = std::expected<void, ClipFailure>;

// A failure of this kind with its sentence, the same from every clipboard.
inline std::unexpected<ClipFailure> clip_fail(ClipFailure::Kind kind) {
    using enum ClipFailure::Kind;
    const char* text = kind == taken        ? "another program took the clipboard"
                       : kind == unanswered ? "the program that holds the clipboard did not say what it holds"
                                            : "the clipboard holds another content now, which stays";
    return std::unexpected<ClipFailure>(ClipFailure{kind, text});
}

// The formats kept of a content under a bound: in order, at most `limit` bytes in all; a format
// that would pass the bound is left out and the next ones still count.
inline std::vector<ClipFormat> within_limit(std::vector<ClipFormat> formats, std::size_t limit) {
    std::vector<ClipFormat> kept;
    std::size_t total = 0;
    for (auto& format : formats) {
        if (format.bytes.size() > limit - total) continue;
        total += format.bytes.size();
        kept.push_back(std::move(format));
    }
    return kept;
}

// What a request of the clipboard's content asked for: the bytes of a format, or the list of formats.
enum class ClipAsk { content, formats };

// One request of the clipboard's content: the window it came from, what it asked for, and where it
// asked the answer to go (X11's property on the requestor's window, which tells some programs'
// engine apart: "CHROME_SELECTION" for Chromium's and what is built on it); empty where there is
// no such place.
struct ClipRequest {
    WindowId requestor = 0;
    ClipAsk what = ClipAsk::content;
    std::string into;
};

// A clipboard (or another selection of the desktop) as the paste uses it: each operation is whole,
// so no other program ever sees a content half put, and a put or a give-back that fails leaves the
// clipboard as it was, or as the program that took it left it.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The change counter: it moves with every change of the content, ours and other programs'.
    virtual std::uint32_t sequence() = 0;
    // A copy of the content: the formats that hold bytes (never drawings, windows or other handles),
    // in the clipboard's order, at most `limit` bytes in all (within_limit); empty when nothing is
    // on the clipboard.
    virtual ClipResult<std::vector<ClipFormat>> content(std::size_t limit) = 0;
    // Puts the formats on the clipboard in place of what it holds; `secret` marks them so that
    // clipboard monitors, histories and syncing leave them alone. The change counter with them on it.
    virtual ClipResult<std::uint32_t> put(const std::vector<ClipFormat>& formats, bool secret) = 0;
    // Puts the formats back when the change counter still reads `sequence` (the clipboard holds what
    // this program put there); otherwise fails `changed` and the content stays.
    virtual ClipStatus give_back(std::uint32_t sequence, const std::vector<ClipFormat>& formats) = 0;
    // Before the program ends: where a clipboard lives only as long as its owner (X11), hands the
    // content this program still owns to the clipboard manager, so that the person's clipboard
    // outlives the program; content marked secret is never handed over. Whether a manager took it;
    // false where there is nothing to do.
    virtual bool hand_to_manager() { return false; }
    // Where no manager took it: hands the content this program still owns, unless secret, to a
    // keeper process that serves it after the program ends, until another program copies (X11).
    // Whether a keeper took it; false where there is nothing to do.
    virtual bool hand_to_keeper() { return false; }
    // From now on tells `asked` of every request that another program makes of the content this
    // clipboard serves (ClipRequest: asking for the time or for a format it does not hold is not
    // told), on the thread that serves it, until the next call (null: nobody is told). `asked` must
    // not wait. False where the clipboard cannot tell who asks.
    virtual bool watch_requests(std::function<void(const ClipRequest& request)> asked) {
        (void)asked;
        return false;
    }
};

// Key events sent into the focused application.
enum class Key { control, v, shift, insert };
struct KeyEvent {
    Key key;
    bool down;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeySender {
public:
    virtual ~KeySender() = default;
    // Whether a Super (Win), Alt or Shift key is held now.
    virtual bool modifier_held() = 0;
    // Sends the events in order; gives how many were sent.
    virtual std::size_t send(const std::vector<KeyEvent>& events) = 0;
};

}  // namespace mivo::desktop
