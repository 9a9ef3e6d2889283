/*
 * Sorts one page message by kind: calls and emits go to the host, and a listen or unlisten changes
 * the route's set of events once the host has granted it. The window label is taken from the route
 * and not from the message, so a page cannot name another window as the sender. A refusal is
 * logged, and is answered only when it carries a call id.
 */
#include "platform/shell/bridge/bridge_route.hpp"

#include "platform/shell/bridge/bridge_message.hpp"
#include "core/runtime/log.hpp"

namespace mivo::shell::bridge {

void route_page_message(const PageRoute& route, std::string_view text) {
    auto parsed = parse(text);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
        log_warning("bridge", "a message from window " + route.window + " was refused: " + refusal->reason);
        if (refusal->id) route.send(encode_answer(*refusal->id, Answer::fail(refusal->reason)));
        return;
    }
    auto& message = std::get<Message>(parsed);
    if (auto* c = std::get_if<Call>(&message)) {
        CommandCall call;
        call.window = route.window;
        // Copied, not moved: the responder below needs the name again.
        call.command = c->cmd;
        call.args = std::move(c->args);
        call.id = c->id;
        call.responder = Responder(c->cmd, route.answer_to(c->id));
        route.host.page_call(std::move(call));
    } else if (auto* e = std::get_if<Emit>(&message)) {
        route.host.page_emit(route.window, std::move(e->event), std::move(e->payload), std::move(e->to));
    } else if (auto* l = std::get_if<Listen>(&message)) {
        auto st = route.host.check_access(route.window, l->on ? "plugin:event|listen" : "plugin:event|unlisten");
        if (!st) {
            log_warning("bridge", "a listen from window " + route.window + " was refused: " + st.error());
            return;
        }
        if (l->on)
            route.listening.insert(l->event);
        else
            route.listening.erase(l->event);
    }
}

}  // namespace mivo::shell::bridge
