// The clipboard of an X display (the CLIPBOARD selection, or another selection: PRIMARY, the text
// selected last, which some programs paste in place of the clipboard). X11 has no clipboard memory:
// whoever owns the selection serves its content on request. So this clipboard reads the current
// owner's targets and data on a connection of its own, and a put takes the selection and serves
// what was put from a thread with another connection, until another program takes it.
//
// - content() keeps plain 8-bit data only (never drawables, windows, atoms or the owner's meta
//   targets); while the selection is ours it gives what was put. It fails `unanswered` when an owner
//   does not say which targets it holds within `answer_limit`.
// - A text put as "text/plain;charset=utf-8" is also served as UTF8_STRING and TEXT.
// - A secret put adds the "x-kde-passwordManagerHint" target answering "secret", first, which
//   clipboard managers honour by not keeping the content.
// - The change counter moves when another program takes the selection (XFixes tells), when the
//   owner goes away, and at each put.
// - A put or a give-back takes the selection and sets the whole content in one turn of the serving
//   thread, which serves requests only between turns; it fails `taken` when another program holds
//   the selection once it is done.
// - Large data goes out in INCR pieces.
// - watch_requests() is told of each request that took the bytes of a format (MULTIPLE included)
//   or the list of formats (TARGETS), with the requestor's window, on the serving thread once the
//   answer went out.
// - hand_to_manager() asks the clipboard manager (the owner of CLIPBOARD_MANAGER) to SAVE_TARGETS
//   what we own, serves its requests meanwhile, and waits at most `manager_limit` for its answer
//   (the clipboard only: managers keep no other selection).
// - hand_to_keeper() starts `keeper_program` as the keeper of what we own (never content marked
//   secret) when one is named, and hands the content to it; the keeper takes the selection from
//   our window and serves it after this program ends, until another program copies.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "core/runtime/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

inline constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

struct X11ClipboardOptions {
    std::string selection = "CLIPBOARD";
    // How long one answer of another owner may take (each piece of an INCR transfer too).
    std::chrono::milliseconds answer_limit{1000};
    // Data above this size is served in INCR pieces of this size.
    std::size_t piece_size = std::size_t{256} << 10;
    // How long the clipboard manager may take to save our content at the end.
    std::chrono::milliseconds manager_limit{3000};
    // The program that hand_to_keeper() starts as the keeper (x11_clipboard_keeper.hpp); empty:
    // none is started.
    std::string keeper_program;
    // How long the keeper may take to start and own the selection.
    std::chrono::milliseconds keeper_limit{3000};
};

// The clipboard of the named display (null or empty: $DISPLAY); fails with a sentence when the
// display does not answer or offers no XFixes.
Result<std::shared_ptr<Clipboard>> make_x11_clipboard(const char* display_name, X11ClipboardOptions options = {});

}  // namespace mivo::desktop
