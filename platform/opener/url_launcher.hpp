// Handing an address to the desktop's browser or mail program. The same in every platform mode:
// "xdg-open" found on PATH, started without a shell, so a test or a person can put their own
// opener first on PATH.
#pragma once
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::platform {

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual Status open(std::string_view url) = 0;
};

// Runs "xdg-open <url>" and waits at most 10 s for it to report. An address that starts with "-"
// (which the opener would read as an option) or holds a control character is refused.
class XdgUrlLauncher final : public UrlLauncher {
public:
    Status open(std::string_view url) override;
};

// Whether the address is a web address (http or https, any letter case); only those are opened in
// the browser for the service's flows.
bool is_web_address(std::string_view url);

// `launcher.open(url)` for a web address; anything else is refused without starting anything.
Status open_in_browser(UrlLauncher& launcher, std::string_view url);

}  // namespace mivo::platform
