// The desktop as dictation delivery sees it: which window is in front and which process owns it,
// where the keyboard focus is inside it (a caret, or an accessible element with its kind and
// patterns), whether a window still answers; the clipboard with its formats, its change counter
// and the mark that keeps a text out of clipboard histories; and the keys of a paste.
//
// Each operation is one question to the desktop; retries, pauses and time limits belong to the
// callers, which run them on their own clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::desktop {

using WindowId = std::uint64_t;
using ElementId = std::uint64_t;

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
    bool password = false;                 // its text is hidden as it is typed
};

// The focused field's whole text and the caret, counted in UTF-16 units from its start (none when
// the field shows no caret).
struct FieldText {
    std::string text;
    std::optional<std::size_t> caret;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::optional<WindowId> foreground_window() = 0;
    virtual std::uint32_t window_process(WindowId window) = 0;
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
    // Whether two elements are the same; none when the comparison failed.
    virtual std::optional<bool> same_element(ElementId a, ElementId b) = 0;
    // The focused field's text; none when it cannot be read.
    virtual std::optional<FieldText> focused_text() = 0;
    // One ping of the window, answered within the time limit and not hung.
    virtual bool window_answers(WindowId window, std::chrono::milliseconds limit) = 0;
};

// One clipboard format: its name ("text/plain;charset=utf-8" for text) and bytes. `plain_data` is
// false for formats that are handles or drawings rather than bytes; those are never copied.
struct ClipFormat {
    std::string name;
    std::string bytes;
    bool plain_data = true;
};

inline constexpr const char* kTextFormat = "text/plain;charset=utf-8";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // One attempt; the clipboard stays open for this caller until close().
    virtual bool try_open() = 0;
    virtual void close() = 0;
    // Changes whenever the content changes, also while it is closed.
    virtual std::uint32_t sequence() = 0;
    // While open: the formats in the clipboard's order, with their bytes where they are plain data.
    virtual std::vector<ClipFormat> formats() = 0;
    virtual void empty() = 0;
    virtual bool set(const ClipFormat& format) = 0;
    // Marks the content as secret: clipboard monitors, histories and syncing leave it alone.
    virtual bool mark_private() = 0;
};

// Key events sent into the focused application.
enum class Key { control, v };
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
