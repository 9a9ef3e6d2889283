// A main context of its own for the calls of a library whose first answers must wait: the calls are
// made with it as the thread's default context, so their answers land there; the caller runs it on
// its own until what it waits for has happened, then hands it to the default context, which runs
// whatever lands there later (answers from other threads included) as its own.
//
// GTK thread only.
#pragma once
#include <glib.h>

#include <chrono>
#include <functional>

namespace mivo::tray {

class HeldContext {
public:
    HeldContext();
    ~HeldContext();
    HeldContext(const HeldContext&) = delete;
    HeldContext& operator=(const HeldContext&) = delete;

    // Runs `calls` with this context as the thread's default one.
    void make(const std::function<void()>& calls);
    // Runs what has landed here, and waits for more, until `done` answers true or `limit` has
    // passed; answers `done`'s last answer. Nothing of the default context runs meanwhile.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // From now on the default context runs this one's sources; after that, run_until is not used.
    void hand_over();

private:
    GMainContext* context_;
    GSource* chain_ = nullptr;
};

}  // namespace mivo::tray
