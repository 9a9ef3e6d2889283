#include "dictation/delivery/paste.hpp"

#include <thread>

#include "core/runtime/named_thread.hpp"
#include "dictation/delivery/paste_proof.hpp"

namespace mivo::dictation {
namespace {
using namespace std::chrono_literals;
}

// ---- the target ----

std::string exe_stem(std::string_view name) {
    while (name.ends_with(".exe")) name.remove_suffix(4);
    while (name.ends_with(".EXE")) name.remove_suffix(4);
    return std::string(name);
}

std::optional<ForegroundApp> foreground_app_exe(desktop::Desktop& desktop) {
    auto window = desktop.foreground_window();
    if (!window) return std::nullopt;
    ForegroundApp app;
    app.pid = desktop.window_process(*window);
    if (auto image = desktop.process_image(app.pid)) {
        auto slash = image->find_last_of("/\\");
        std::string file = slash == std::string::npos ? *image : image->substr(slash + 1);
        app.stem = exe_stem(file);
        app.file_name = std::move(file);
    }
    return app;
}

std::optional<PasteKeys> terminal_paste_keys(std::string_view window_class) {
    // xterm's Shift+Insert pastes the primary selection (its default translations).
    if (window_class == "XTerm" || window_class == "UXTerm") return PasteKeys::shift_insert;
    return std::nullopt;
}

Result<FocusTarget> focused_text_target(desktop::Desktop& desktop, Clock& clock, const std::optional<ForegroundApp>& app) {
    auto window = desktop.foreground_window();
    if (!window) return fail("nothing has the focus");
    const std::string name = app && app->file_name ? *app->file_name : std::string();
    const std::uint32_t pid = desktop.window_process(*window);
    if (desktop.process_elevated(pid).value_or(false) && !desktop.self_elevated())
        return fail(name + " runs as administrator");

    FocusTarget target;
    target.window = *window;
    target.pid = pid;
    if (auto focus = desktop.thread_focus(*window)) {
        target.focus_window = focus->focus_window;
        if (focus->caret) {
            target.role = "caret";
            return target;
        }
    }
    // Where nothing tells where the focus is inside the window, the window's own program proves
    // the paste by asking for the text; a window whose program the desktop cannot name cannot be.
    const std::string window_class = desktop.window_class(*window).value_or("");
    const auto client = desktop.window_client(*window);
    auto unread = [&](std::string role) {
        target.role = std::move(role);
        target.proof_client = client;
        target.proof_requests = paste_requests(window_class);
        return target;
    };
    // A known terminal takes text wherever its window has the focus, and says nothing on the
    // accessibility bus: no question is asked there.
    if (auto keys = terminal_paste_keys(window_class); keys && client) {
        target.keys = *keys;
        return unread("terminal");
    }
    std::string description;
    bool read = false;  // the focused element was read, and is no text field
    std::optional<bool> offers;  // whether the application is on the accessibility bus, once asked
    // Asking for the focus shares one budget, however many calls the desktop makes for it: a hung
    // application costs the delivery this much at most.
    desktop::QuestionBudget budget(desktop, kFocusQuestionTime, kFocusCallTime);
    if (auto access = desktop.accessibility(); !access) {
        description = "UI Automation: " + access.error();
    } else {
        std::optional<desktop::FocusedElement> element;
        for (int attempt = 0; attempt < 10 && !element && !budget.spent(); ++attempt) {
            element = desktop.focused_element();
            if (element) break;
            // An application that is not on the bus at all answers no later asking either.
            if (attempt == 0 && !budget.spent() && (offers = desktop.offers_accessibility(pid)) == false) break;
            if (attempt < 9 && !budget.spent()) clock.sleep_for(25ms);
        }
        if (element) {
            const bool accepted = element->value_read_only ? !*element->value_read_only
                                                           : (element->edit || element->text_edit);
            if (accepted) {
                target.role = element->role.empty() ? "automation" : element->role;
                target.element = std::move(element);
                return target;
            }
            read = true;
            description = element->role;
            desktop.release(element->id);
        }
    }
    if (!read && client) return unread("window");
    // An application that never joined the accessibility bus is told apart from one that did not
    // answer in time: a browser started while the desktop's accessibility was off stays so.
    if (description.empty() && offers == false) return fail(name + " offers nothing on the accessibility bus");
    if (description.empty()) return fail(name + ": nothing answered for the focus");
    return fail("focus is " + description + " (" + name + "), not a text field");
}

FocusCheck check_focus_on_target(desktop::Desktop& desktop, const FocusTarget& target) {
    if (desktop.foreground_window() != target.window) return FocusCheck::moved;
    const auto focus = desktop.thread_focus(target.window);
    const std::optional<desktop::WindowId> none;
    // Bound, not copied: GCC 12 at -Os reads a copied empty optional as maybe uninitialised.
    const auto& focus_window = focus ? focus->focus_window : none;
    if (focus_window != target.focus_window) return FocusCheck::moved;
    if (!target.element) return FocusCheck::still;
    // The element itself is asked: one call to its application, not a new search for the focus.
    desktop::QuestionBudget budget(desktop, kFocusCheckTime, kFocusCheckTime);
    const auto focused = desktop.element_focused(target.element->id);
    if (!focused) return FocusCheck::unanswered;
    return *focused ? FocusCheck::still : FocusCheck::moved;
}

bool focus_still_on_target(desktop::Desktop& desktop, const FocusTarget& target) {
    return check_focus_on_target(desktop, target) == FocusCheck::still;
}

void release_target(desktop::Desktop& desktop, FocusTarget& target) {
    if (target.element) desktop.release(target.element->id);
    target.element.reset();
}

// ---- the clipboard ----

std::vector<desktop::KeyEvent> paste_key_events(PasteKeys keys) {
    using desktop::Key;
    if (keys == PasteKeys::shift_insert)
        return {{Key::shift, true}, {Key::insert, true}, {Key::insert, false}, {Key::shift, false}};
    return {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
}

desktop::ClipResult<std::uint32_t> set_clipboard_private(desktop::Clipboard& clipboard, std::string_view text, bool secret) {
    return clipboard.put({{desktop::kTextFormat, std::string(text)}}, secret);
}

void restore_clipboard_if_unchanged(desktop::Clipboard& selection, std::uint32_t sequence,
                                    std::vector<desktop::ClipFormat> saved) {
    (void)selection.give_back(sequence, saved);
}

bool window_answers(desktop::Desktop& desktop, Clock& clock, desktop::WindowId window) {
    for (int send = 0; send < 6; ++send) {
        if (send > 0) clock.sleep_for(50ms);
        if (!desktop.window_answers(window, 250ms)) return false;
    }
    return true;
}

namespace {

// The selection's content now, or the previous dictation's saved content when the selection still
// holds that dictated text. A content that cannot be had leaves nothing to give back.
std::vector<desktop::ClipFormat> content_to_keep(desktop::Clipboard& selection, std::uint32_t current,
                                                 std::optional<SavedSelection> previous) {
    if (previous && previous->sequence == current) return std::move(previous->saved);
    return selection.content(kSavedClipboardLimit).value_or(std::vector<desktop::ClipFormat>{});
}

}  // namespace

Status paste_text(PasteEnv& env, std::string_view text, const FocusTarget& target) {
    const bool primary_too = target.keys == PasteKeys::shift_insert;
    if (primary_too && !env.primary) return fail("the terminal's paste key reads a selection that this desktop does not have");
    for (int pauses = 0; env.keys.modifier_held(); ++pauses) {
        if (pauses == 40) return fail("Win, Alt or Shift was still held");
        env.clock.sleep_for(25ms);
    }
    std::unique_lock lock(env.state.lock);
    if (env.state.ended) return fail(kPasteAfterEnd);
    const std::uint32_t current = env.clipboard.sequence();
    auto& pending = env.state.pending;
    if (pending && pending->sequence == current && !window_answers(env.desktop, env.clock, pending->window))
        return fail("the last paste's application has not taken it yet");

    std::optional<PendingRestore> previous = std::move(pending);
    pending.reset();
    std::optional<SavedSelection> previous_clipboard;
    std::optional<SavedSelection> previous_primary;
    if (previous) {
        previous_clipboard = SavedSelection{std::move(previous->saved), previous->sequence};
        previous_primary = std::move(previous->primary);
    }
    // The clipboard holds only the previous dictated text when its counter has not moved since.
    std::vector<desktop::ClipFormat> saved = content_to_keep(env.clipboard, current, std::move(previous_clipboard));

    // A put that fails leaves the clipboard as it was: there is nothing to give back.
    auto sequence = set_clipboard_private(env.clipboard, text, true);
    if (!sequence) return fail("could not put the text on the clipboard");
    // A terminal's paste before this one left the primary selection to give back.
    if (!primary_too && previous_primary && env.primary)
        restore_clipboard_if_unchanged(*env.primary, previous_primary->sequence, std::move(previous_primary->saved));
    std::optional<SavedSelection> primary;
    if (primary_too) {
        auto kept = content_to_keep(*env.primary, env.primary->sequence(), std::move(previous_primary));
        auto placed = set_clipboard_private(*env.primary, text, true);
        if (!placed) {
            restore_clipboard_if_unchanged(env.clipboard, *sequence, std::move(saved));
            return fail("could not put the text in the primary selection");
        }
        primary = SavedSelection{std::move(kept), *placed};
    }
    auto give_both_back = [&] {
        restore_clipboard_if_unchanged(env.clipboard, *sequence, std::move(saved));
        if (primary) restore_clipboard_if_unchanged(*env.primary, primary->sequence, std::move(primary->saved));
    };
    // A window whose focus could not be read takes the paste only when its own program asks for
    // the text after the keys: the requests of every selection the keys may read are watched.
    std::optional<PasteWitness> witness;
    if (target.needs_proof()) {
        witness.emplace(env.desktop, env.clock, std::vector<desktop::Clipboard*>{&env.clipboard, primary ? env.primary : nullptr});
        if (!witness->watching()) {
            give_both_back();
            return fail("this desktop does not tell which program takes a paste");
        }
    }
    // An application too busy to say where its focus is keeps the paste while its window is still
    // in front with the focus: the keys can only reach that window.
    if (check_focus_on_target(env.desktop, target) == FocusCheck::moved) {
        give_both_back();
        return fail("the focus moved before the paste");
    }
    const Nanos keys_at = env.clock.awake();
    const std::size_t sent = env.keys.send(paste_key_events(target.keys));
    if (sent < 4) {
        give_both_back();
        return fail("Windows took " + std::to_string(sent) + " of the 4 keystrokes");
    }
    // Whether proved or not, the keys went out: the clipboard comes back once the window has
    // handled them, so that a program that takes the paste late still finds the text.
    std::optional<std::string> unproved;
    if (witness) {
        const ProofRule rule{*target.proof_client, keys_at, target.proof_requests, kPasteProofTime};
        if (witness->wait(rule) != Proof::proved) unproved = unproved_paste_text(kPasteProofTime);
        witness.reset();
    }
    pending = PendingRestore{std::move(saved), *sequence, target.window, std::move(primary)};
    lock.unlock();
    PasteEnv copy = env;
    auto worker = [copy, window = target.window, seq = *sequence] { clipboard_restore_worker(copy, window, seq); };
    if (env.start_restore) {
        env.start_restore(std::move(worker));
    } else {
        spawn_named("mivo-clip-restore", std::move(worker)).detach();
    }
    if (unproved) return fail(*unproved);
    return {};
}

void clipboard_restore_worker(PasteEnv env, desktop::WindowId window, std::uint32_t sequence) {
    env.clock.sleep_for(700ms);
    bool answered = false;
    for (int ask = 0; ask < 41; ++ask) {
        if (ask > 0) env.clock.sleep_for(250ms);
        if (window_answers(env.desktop, env.clock, window)) {
            answered = true;
            break;
        }
    }
    std::lock_guard lock(env.state.lock);
    auto& pending = env.state.pending;
    if (!pending || pending->sequence != sequence) return;  // a later paste's restore
    PendingRestore mine = std::move(*pending);
    pending.reset();
    if (!answered) return;
    restore_clipboard_if_unchanged(env.clipboard, sequence, std::move(mine.saved));
    if (mine.primary && env.primary) restore_clipboard_if_unchanged(*env.primary, mine.primary->sequence, std::move(mine.primary->saved));
}

bool restore_and_hand_to_manager(desktop::Clipboard& clipboard, PasteState& state, desktop::Clipboard* primary) {
    std::lock_guard lock(state.lock);
    state.ended = true;
    // The dictated text is marked secret and would not be handed over: without this, the person's
    // clipboard, waiting in memory, would go with the program.
    if (auto pending = std::move(state.pending)) {
        state.pending.reset();
        restore_clipboard_if_unchanged(clipboard, pending->sequence, std::move(pending->saved));
        if (pending->primary && primary) restore_clipboard_if_unchanged(*primary, pending->primary->sequence, std::move(pending->primary->saved));
    }
    return clipboard.hand_to_manager() || clipboard.hand_to_keeper();
}

}  // namespace mivo::dictation
