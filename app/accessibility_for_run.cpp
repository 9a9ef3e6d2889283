/*
 * Asks for the desktop's accessibility from a background thread and sets it back later, through
 * one process-wide object behind two free functions. The thread handle doubles as the state:
 * joinable means the switch was asked for and not yet given back. Giving back joins that thread
 * first, so the two changes to the switch never overlap.
 */
#include "app/accessibility_for_run.hpp"

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "dictation/delivery/accessibility_keep.hpp"
#include "platform/desktop/atspi/accessibility_switch.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"

namespace mivo::app {

AccessibilityForRun::~AccessibilityForRun() {
    std::lock_guard g(lock_);
    // Destroying a joinable std::thread ends the process, so a run that never gave the switch back
    // still waits here.
    if (start_.joinable()) start_.join();
}

void AccessibilityForRun::keep_on(const dictation::DeliveryHost& host) {
    if (!host.desktop || dynamic_cast<desktop::SimDesktop*>(host.desktop.get())) return;
    auto data = host.data_folder ? host.data_folder() : Result<std::filesystem::path>(fail("no data folder"));
    if (!data) return log_warning("delivery", "the desktop's accessibility stays as it is: " + data.error());
    std::lock_guard g(lock_);
    if (start_.joinable()) return;
    data_ = *data;
    // The folder is copied into the lambda, so the thread touches neither data_ nor the host.
    start_ = spawn_named("mivo-a11y-switch", [folder = *data] {
        auto sw = desktop::make_linux_accessibility_switch();
        if (auto st = dictation::turn_accessibility_on(*sw, folder); !st)
            log_warning("delivery", "the desktop's accessibility could not be kept on, so browsers may not offer their fields: " + st.error());
    });
}

void AccessibilityForRun::give_back() {
    std::lock_guard g(lock_);
    if (!start_.joinable()) return;
    start_.join();
    auto sw = desktop::make_linux_accessibility_switch();
    if (auto st = dictation::turn_accessibility_back(*sw, *data_); !st)
        log_warning("delivery", "the desktop's accessibility could not be set back as it was: " + st.error());
    // The join left start_ unjoinable, so a later keep_on can start over.
    data_.reset();
}

namespace {
AccessibilityForRun& keeper() {
    static AccessibilityForRun one;
    return one;
}
}  // namespace

void keep_accessibility_on_for_run(const dictation::DeliveryHost& host) { keeper().keep_on(host); }
void give_accessibility_back() { keeper().give_back(); }

}  // namespace mivo::app
