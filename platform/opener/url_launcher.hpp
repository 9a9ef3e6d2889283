// Handing an address to the desktop's browser or mail program. The same in every platform mode:
// "xdg-open" found on PATH, started without a shell, so a test or a person can put their own
// opener first on PATH.
#pragma once
#include <chrono>
#include <functional>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::platform {

// How long an opener may take to say that it could not open the address; an opener still running
// then has handed the address on (some openers run the browser itself and end only with it).
inline constexpr std::chrono::seconds kOpenerReportTime{10};

class UrlLauncher {
public:
    // Called once, on any thread: nothing when the opener handed the address on, else why not.
    // A failure to start is reported before `start` returns.
    using Report = std::function<void(Status)>;

    virtual ~UrlLauncher() = default;
    // Starts opening the address and returns without waiting for the opener.
    virtual void start(std::string_view url, Report report) = 0;
    // Starts opening the address and waits for the report, at most kOpenerReportTime.
    Status open(std::string_view url);
};

// Runs "xdg-open <url>"; its exit status is read on a thread of its own, so nobody waits for an
// opener that stays running. The opener and what it starts read from and write to /dev/null: their
// words name the address, which never reaches the program's output. An address that starts with "-" (which the opener would read as an
// option) or holds a control character is refused.
class XdgUrlLauncher final : public UrlLauncher {
public:
    void start(std::string_view url, Report report) override;
};

// Whether the address is a web address (http or https, any letter case); only those are opened in
// the browser for the service's flows.
bool is_web_address(std::string_view url);

// `launcher.start(url, report)` for a web address; anything else is refused (reported at once)
// without starting anything.
void start_in_browser(UrlLauncher& launcher, std::string_view url, UrlLauncher::Report report);

}  // namespace mivo::platform
