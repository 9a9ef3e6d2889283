// Plugs the browser flows into the application's command registry: sign_in, link_authorize and
// calendar_authorize. Each waits minutes for the browser, so its body runs on the blocking pool
// and answers from there.
#pragma once
#include <functional>
#include <memory>

#include "core/runtime/result.hpp"
#include "platform/opener/url_launcher.hpp"
#include "platform/shell/command_table.hpp"
#include "service/signin/browser_flows.hpp"

namespace mivo::service {

// To the main page, with the flow's address, when no browser could be opened for it (in either shell):
// the page shows it to open or copy, and the flow goes on waiting. One event for the sign-in, one for
// linking a way to sign in and for connecting a calendar, Slack, Teams or a mailbox.
inline constexpr std::string_view kSignInAddressEvent = "mivo://sign-in-address";
inline constexpr std::string_view kLinkAddressEvent = "mivo://link-address";

struct BrowserFlowHooks {
    std::shared_ptr<platform::UrlLauncher> browser;       // the desktop's browser
    std::function<void()> show_main_window;                // the application's own way to raise it
    BrowserFlowEnv base;                                   // clock, HTTP settings, ports, wait
    // Hands the main page an address as `event` (the address its payload). None: no page is told.
    std::function<void(std::string_view event, const std::string& url)> tell_main_page;
    // Told each address handed to the main page (with its event), before the page is: what the
    // program keeps for a main page built later. None: only the page has it.
    std::function<void(std::string_view event, const std::string& url)> address_shown;
};

// The three browser flows, which belong to the service client.
shell::CommandList signin_command_list();

Status register_browser_flow_commands(shell::CommandRegistry& registry, BrowserFlowHooks hooks);

}  // namespace mivo::service
