// A waiting sign-in belongs to the program, not to the main page that asked for it. The program
// keeps which sign-in waits for the browser (its provider, and the address the page was handed where
// no browser could be opened); a main page built while it waits (after another program destroyed
// the first one, say) asks sign_in_waiting what waits, shows it, and joins it with sign_in_join,
// which answers as sign_in answers the page that pressed once the browser has come back (signed in,
// or the failure). The page that pressed still gets sign_in's own answer.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::app {

struct WaitingSignIn {
    std::string provider;
    std::optional<std::string> address;  // the address handed to the page; none while a browser shows it
};

// Made by the program's start and lent to the sign-in's commands and to the sign-in's address hook.
class SignInKeeper {
public:
    // A press: the sign-in that waits from now on (a later press takes its place, as its flow ends the
    // earlier one). Gives the press's number.
    std::uint64_t began(std::string provider);
    // The address handed to the main page for the sign-in that waits.
    void address_shown(std::string url);
    // The sign-in of press `press` ended with `answer`: every page that joined it gets that answer; if
    // it is the one that waits, nothing waits any more.
    void ended(std::uint64_t press, const shell::Answer& answer);
    std::optional<WaitingSignIn> waiting() const;
    // A page joins the sign-in that waits: `responder` gets its answer once it ends. False (the
    // responder left alone) when none waits.
    bool join(const shell::Responder& responder);

private:
    mutable std::mutex lock_;
    std::uint64_t press_ = 0;
    std::optional<WaitingSignIn> waiting_;
    std::vector<std::pair<std::uint64_t, shell::Responder>> joined_;
};

inline constexpr std::string_view kNoSignInWaits = "no sign-in is waiting";

// sign_in_waiting and sign_in_join.
shell::CommandList sign_in_keeping_command_list();
// Registers those two and wraps sign_in (registered before) so that `keeper` follows each press.
Status register_sign_in_keeping(shell::CommandRegistry& registry, std::shared_ptr<SignInKeeper> keeper);

}  // namespace mivo::app
