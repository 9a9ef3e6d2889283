// What the shell does with one message of a window's page, whichever transport brought it: a call
// goes to the host with a responder, an emit to the host, a listen or unlisten is checked against the
// window's rights and noted. Both backends route through here, so the two transports cannot drift.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/shell/backend.hpp"
#include "platform/shell/command.hpp"

namespace mivo::shell::bridge {

struct PageRoute {
    BackendHost& host;
    const std::string& window;                      // the label of the page's window
    std::set<std::string, std::less<>>& listening;  // the events the page listens to
    // Sends a message to the page now (the answer to a refused call).
    std::function<void(std::string message)> send;
    // Where the answer of call `id` goes; it may come on any thread, at any time later.
    std::function<Responder::Sink(std::uint64_t id)> answer_to;
};

// Reads and routes one text message of the page. A refused message is one line on stderr, and a
// refused call whose id could be read is answered with the reason.
void route_page_message(const PageRoute& route, std::string_view text);

}  // namespace mivo::shell::bridge
