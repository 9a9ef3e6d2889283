// Finding where a dictated text goes (the application in front and its focused text field, or its
// window where nothing can be read of the focus) and pasting it there through the clipboard: the
// user's clipboard is saved, the text is placed marked as secret so that clipboard histories leave
// it alone, the four key events of Ctrl+V are sent, a paste into a window is proved by its
// program's request for the text (paste_proof.hpp), and the saved clipboard comes back once the
// application has handled the keys, unless the clipboard changed meanwhile.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "dictation/delivery/paste_proof.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::dictation {

// ---- the target ----

struct ForegroundApp {
    std::optional<std::string> stem;       // the file name without its trailing ".exe"/".EXE" endings
    std::optional<std::string> file_name;  // the executable's file name
    std::uint32_t pid = 0;
};

// The file name without every trailing ".exe", then every trailing ".EXE" (exact case).
std::string exe_stem(std::string_view file_name);

std::optional<ForegroundApp> foreground_app_exe(desktop::Desktop& desktop);

// How a target takes a paste: Ctrl+V, which reads the clipboard; or a terminal's own paste key,
// Shift+Insert, which reads the primary selection in some terminals and the clipboard in others,
// so both hold the text.
enum class PasteKeys { control_v, shift_insert };

// The terminals known by their window's class (X11's WM_CLASS) that offer nothing on the
// accessibility bus and take no Ctrl+V: what their window shows is a text field as a whole, and
// they paste with their own key. None for any other class.
std::optional<PasteKeys> terminal_paste_keys(std::string_view window_class);

// Where a dictated text goes. A text field that the accessibility layer names (or a caret) is known
// to take the paste before the keys; a window whose focus could not be read, and a known terminal,
// take it only once their own program asks for the text after the keys (paste_proof.hpp).
struct FocusTarget {
    // "caret", the element's localized kind, "automation", "terminal", or "window" for a window
    // whose focus could not be read
    std::string role;
    desktop::WindowId window = 0;
    std::optional<desktop::WindowId> focus_window;
    std::optional<desktop::FocusedElement> element;  // none for a caret target
    std::uint32_t pid = 0;
    PasteKeys keys = PasteKeys::control_v;
    // The paste counts only when the window's program asks for the text after the keys as a landed
    // paste makes it ask (paste_proof.hpp); none for a field known before the keys.
    std::optional<desktop::ClientId> proof_client{};
    PasteRequests proof_requests{};
    bool password() const { return element && element->password == true; }
    bool needs_proof() const { return proof_client.has_value(); }
};

// What finding the focused element may take in all, every call across to its application
// included, and what one such call may wait. An application that is slow to answer on a busy
// machine (it waits for a core, or for the disk) still answers within the whole; one that is hung
// costs the delivery this much at most.
inline constexpr std::chrono::milliseconds kFocusQuestionTime{2000};
inline constexpr std::chrono::milliseconds kFocusCallTime{500};
// What asking the target's element whether it still has the focus may take.
inline constexpr std::chrono::milliseconds kFocusCheckTime{1000};

// The focused text field of the window in front; where nothing can be read of the focus inside the
// window in front (no accessibility layer, an application that is not on it or does not answer, a
// known terminal), the window itself, to be proved by its program; or the refusal sentence: nothing
// in front, a focus that reads as no text field, or a window whose program the desktop cannot name.
Result<FocusTarget> focused_text_target(desktop::Desktop& desktop, Clock& clock, const std::optional<ForegroundApp>& app);

// Where the focus is now against the target: `moved` when the window in front, its focus window or
// the focused element changed; `unanswered` when the window and its focus window are the target's
// but the element's application gave no answer in time.
enum class FocusCheck { still, moved, unanswered };
FocusCheck check_focus_on_target(desktop::Desktop& desktop, const FocusTarget& target);

// Whether the focus is certainly still on the target (an unanswered element question is not).
bool focus_still_on_target(desktop::Desktop& desktop, const FocusTarget& target);

// Hands the target's element back to the desktop; the target is a caret target afterwards.
void release_target(desktop::Desktop& desktop, FocusTarget& target);

// ---- the paste ----

// The most bytes of the user's clipboard that a paste keeps to put back; formats beyond it are
// not kept.
inline constexpr std::size_t kSavedClipboardLimit = 64u << 20;

// A selection's content before a paste, and the selection's change counter with the dictated text
// in it.
struct SavedSelection {
    std::vector<desktop::ClipFormat> saved;
    std::uint32_t sequence = 0;
};

struct PendingRestore {
    std::vector<desktop::ClipFormat> saved;
    std::uint32_t sequence = 0;
    desktop::WindowId window = 0;
    std::optional<SavedSelection> primary;  // a terminal's paste: the primary selection's too
};

// What pastes share: the paste lock, the one pending restore, and whether the program is ending
// (no paste starts any more).
struct PasteState {
    std::mutex lock;
    std::optional<PendingRestore> pending;
    bool ended = false;
};

// The failure of a paste that comes after the program's end began.
inline constexpr const char* kPasteAfterEnd = "the program is ending";

struct PasteEnv {
    desktop::Desktop& desktop;
    desktop::Clipboard& clipboard;
    desktop::KeySender& keys;
    Clock& clock;
    PasteState& state;
    // Starts the restore on a thread of its own (not joined); tests may hold it back.
    std::function<void(std::function<void()>)> start_restore;
    // The primary selection, for the paste keys that read it; none where the desktop has none.
    desktop::Clipboard* primary = nullptr;
};

// The four key events of a paste: Ctrl down, V down, V up, Ctrl up (Shift and Insert for
// shift_insert).
std::vector<desktop::KeyEvent> paste_key_events(PasteKeys keys = PasteKeys::control_v);

// Places the text (marked secret when `secret`); the change counter with it on the clipboard.
desktop::ClipResult<std::uint32_t> set_clipboard_private(desktop::Clipboard& clipboard, std::string_view text, bool secret);
// Puts the saved content back unless the selection changed since the dictated text went on it
// (`sequence`); either way the saved content is done with.
void restore_clipboard_if_unchanged(desktop::Clipboard& selection, std::uint32_t sequence,
                                    std::vector<desktop::ClipFormat> saved);
// Up to six pings 50 ms apart, each answered within 250 ms.
bool window_answers(desktop::Desktop& desktop, Clock& clock, desktop::WindowId window);

// Pastes the text into the target. A target that needs proof fails with unproved_paste_text()
// when its program did not ask for the text in time; its clipboard is given back all the same.
Status paste_text(PasteEnv& env, std::string_view text, const FocusTarget& target);

// The restore thread's body: waits until the window answers, then puts the saved clipboard back
// when this paste's restore is still the pending one.
void clipboard_restore_worker(PasteEnv env, desktop::WindowId window, std::uint32_t sequence);

// At the program's end, under the paste lock, so that a paste under way finishes first: deliveries
// stop pasting (every later paste fails with kPasteAfterEnd and touches nothing), a restore still
// pending runs at once, without waiting for the pasted-into window (the saved clipboard goes back
// unless the clipboard changed since the paste; its restore thread later finds nothing to do), then
// the clipboard is handed to the clipboard manager, or where none takes it to a keeper process
// (Clipboard::hand_to_keeper). The primary selection of a terminal's paste comes back the same way.
// Whether the manager or a keeper took the clipboard.
bool restore_and_hand_to_manager(desktop::Clipboard& clipboard, PasteState& state, desktop::Clipboard* primary = nullptr);

}  // namespace mivo::dictation
