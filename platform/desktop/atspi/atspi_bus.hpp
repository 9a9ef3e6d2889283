// The accessibility bus (AT-SPI) as the Linux desktop uses it: found where the accessibility
// library looks for it, joined on first use once it answers, asked again before each search whether
// it still does, and a time-out for each call across it within the bound of the calling thread's
// questions (QuestionBudget).
//
// Not safe to share: its caller asks one question at a time, under its own lock.
#pragma once
#include <optional>
#include <string>

#include "core/runtime/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

class X11WindowFacts;

class AtspiBus {
public:
    // Bounds the calling thread's calls from now on (none: no bound); gives the bound it replaces.
    static std::optional<QuestionBound> bound_calls(std::optional<QuestionBound> bound);

    // Whether the bus answers, or why not; joins it the first time it does. `x` names the bus
    // where the display's root window does (AT_SPI_BUS).
    Status answers(X11WindowFacts& x);
    // The bus was joined once: the accessibility library may be used.
    bool joined() const { return joined_; }
    // Before each call across the bus: false once the calling thread's bound has run out;
    // otherwise the call may wait the time left, at most the bound's time per call (500 ms without
    // a bound). An application that started a moment ago gets no longer than any other.
    bool arm();

private:
    Result<std::string> address(X11WindowFacts& x);

    bool joined_ = false;
    bool broken_ = false;
    int armed_ms_ = 0;  // the call time-out last given to the accessibility library
};

}  // namespace mivo::desktop
