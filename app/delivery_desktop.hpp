// The desktop that dictation delivery pastes into, made once by the program's start and lent to the
// delivery commands and the pill card's listeners.
//
// MIVO_PLATFORM=sim, or no X display: the simulated desktop, clipboard and keys (nothing is in
// front, so every text goes to the pill card). Where an X display answers: the display's clipboard
// and the paste keys through the input layer (XTest), with the window and focus questions answered
// by `linux_focus_desktop`.
#pragma once
#include <memory>

#include "dictation/delivery/deliver.hpp"
#include "platform/input/input.hpp"

namespace mivo::app {

// At the program's end (the quit path, and a signal that ends the program): deliveries stop pasting
// first (a paste under way finishes, none starts afterwards), a restore still pending after a paste
// runs at once, then the clipboard content the process still owns (the person's clipboard put back)
// goes to the clipboard manager, where the display keeps a clipboard only as long as its owner,
// or where none runs to a keeper process started from the program named by
// keep_clipboard_with(). Whether the clipboard manager or a keeper took the content.
bool keep_clipboard_after_exit(dictation::DeliveryHost& host);

// The program that keeps the clipboard after the end (started with the keeper's switch), for the
// hosts made afterwards; none until this is called.
void keep_clipboard_with(std::string program);

// The parts chosen from the environment (each call makes new ones); the paste keys go through `keys`,
// the input layer the program's start chose, when it is the X display's.
std::shared_ptr<dictation::DeliveryHost> delivery_host_from_environment(std::shared_ptr<input::InputLayer> keys);

// Which window is in front and where its focus is, on a desktop with an X display.
std::shared_ptr<desktop::Desktop> linux_focus_desktop();

}  // namespace mivo::app
