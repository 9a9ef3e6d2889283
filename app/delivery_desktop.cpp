#include "app/delivery_desktop.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "core/runtime/log.hpp"
#include "dictation/delivery/commands.hpp"
#include "platform/desktop/atspi/linux_desktop.hpp"
#include "platform/desktop/linux/input_keys.hpp"
#include "platform/desktop/linux/x11_clipboard.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/input/input.hpp"

namespace mivo::app {
namespace {

std::mutex g_keeper_lock;
std::string g_keeper_program;

std::string keeper_program() {
    std::lock_guard g(g_keeper_lock);
    return g_keeper_program;
}

std::shared_ptr<dictation::DeliveryHost> sim_host() {
    auto host = std::make_shared<dictation::DeliveryHost>();
    host->desktop = std::make_shared<desktop::SimDesktop>();
    host->clipboard = std::make_shared<desktop::SimClipboard>();
    host->keys = std::make_shared<desktop::SimKeys>();
    return host;
}

}  // namespace

std::shared_ptr<desktop::Desktop> linux_focus_desktop() {
    // The window in front from the window manager, the focused field through the accessibility
    // bus. Without them the simulated desktop answers that nothing is in front, and texts go to
    // the pill card.
    auto linux_desktop = desktop::make_linux_desktop();
    if (linux_desktop) return std::move(*linux_desktop);
    log_warning("delivery", linux_desktop.error() + ": dictated texts go to the pill card");
    return std::make_shared<desktop::SimDesktop>();
}

std::shared_ptr<dictation::DeliveryHost> delivery_host_from_environment(std::shared_ptr<input::InputLayer> keys) {
    const char* p = std::getenv("MIVO_PLATFORM");
    const std::string_view platform = p ? p : "";
    std::shared_ptr<dictation::DeliveryHost> host;
    if (platform == "sim") {
        host = sim_host();
    } else if (!keys || keys->name() != "linux") {
        // Without the display's keys a text on the display's clipboard would never be pasted.
        log_warning("delivery", "the keys do not come from an X display: dictated texts go to the pill card of a simulated desktop");
        host = sim_host();
    } else if (auto clipboard = desktop::make_x11_clipboard(nullptr, desktop::X11ClipboardOptions{.keeper_program = keeper_program()});
               !clipboard) {
        log_warning("delivery", clipboard.error() + ": dictated texts go to the pill card of a simulated desktop");
        host = sim_host();
    } else {
        host = std::make_shared<dictation::DeliveryHost>();
        host->clipboard = std::move(*clipboard);
        // A terminal's paste key reads the primary selection; without it terminals keep the card.
        desktop::X11ClipboardOptions primary_options;
        primary_options.selection = "PRIMARY";
        if (auto primary = desktop::make_x11_clipboard(nullptr, primary_options)) host->primary = std::move(*primary);
        host->keys = desktop::make_input_key_sender(std::move(keys));
        host->desktop = linux_focus_desktop();
    }
    host->data_folder = [] { return dictation::history_data_folder({}); };
    return host;
}

void keep_clipboard_with(std::string program) {
    std::lock_guard g(g_keeper_lock);
    g_keeper_program = std::move(program);
}

bool keep_clipboard_after_exit(dictation::DeliveryHost& host) {
    return dictation::restore_and_hand_to_manager(*host.clipboard, host.paste, host.primary.get());
}

}  // namespace mivo::app
