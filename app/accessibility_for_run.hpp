// The desktop's accessibility switch for the length of a run: on while the program runs on an X
// display, so that the browsers started meanwhile offer their fields to the paste
// (dictation/delivery/accessibility_keep says how the person's own setting is kept), and as it was
// at the program's end.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "dictation/delivery/deliver.hpp"

namespace mivo::app {

class AccessibilityForRun {
public:
    ~AccessibilityForRun();
    // The switch is asked on a thread of its own ("mivo-a11y-switch"), since the session bus may take
    // seconds to start the accessibility bus; nothing for a simulated desktop, or when it is asked already.
    void keep_on(const dictation::DeliveryHost& host);
    // After the start's asking has finished: the switch as it was before. Nothing when it was never kept on.
    void give_back();

private:
    std::mutex lock_;
    std::thread start_;
    std::optional<std::filesystem::path> data_;
};

// The process's one keeper: the start keeps the switch on, the quit path and a signal that ends the
// session give it back.
void keep_accessibility_on_for_run(const dictation::DeliveryHost& host);
void give_accessibility_back();

}  // namespace mivo::app
