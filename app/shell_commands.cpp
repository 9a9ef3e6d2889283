/*
 * Declares the shell's commands in a table and binds a body to them in a registry. The table gives
 * the argument keys and the route, while the bodies read the arguments through typed keys of the
 * same spelling, so the two must change together. Bodies that quit, restart or install hand the
 * request to the managed QuitPath state and turn its result into the page's answer. Others answer
 * a fixed value without touching any state.
 */
#include "app/shell_commands.hpp"

#include "app/launch_links.hpp"
#include "app/quit_path.hpp"

namespace mivo::app {
namespace {

using shell::App;
using shell::Responder;

nlohmann::json text_list(const std::vector<std::string>& texts) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& t : texts) a.push_back(t);
    return a;
}

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::string> kEvent{"event"}, kVersion{"version"};
constexpr shell::Arg<bool> kRunning{"running"}, kArmed{"armed"}, kOpen{"open"};

}  // namespace

// Builds a fresh table on each call. Only request_idle_install takes the task route; the rest are
// sync. The entries with a fourth field name another command there and have no body of their own
// below.
shell::CommandList shell_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"shell", {}, {
        {"early_take", {arg::app(), arg::text("event")}, R::sync},
        {"show_window", {arg::app()}, R::sync},
        {"request_quit", {arg::app()}, R::sync},
        {"request_restart", {arg::app()}, R::sync},
        {"request_update_install", {arg::app()}, R::sync},
        {"request_idle_install", {arg::app(), arg::text("version")}, R::task},
        {"update_install_running", {arg::app(), arg::boolean("running")}, R::sync},
        {"set_update_armed", {arg::boolean("armed")}, R::sync},
        {"update_blocked", {}, R::sync},
        {"bundle_replaced", {}, R::sync, "update_blocked"},
        {"set_autostart", {arg::boolean("on")}, R::sync},
        {"autostart_status", {}, R::sync},
        {"dictate_permitted", {}, R::sync},
        {"dictation_trusted", {}, R::sync, "dictate_permitted"},
        {"dictate_choose", {arg::boolean("on")}, R::sync},
        {"dictation_quote", {arg::app(), arg::boolean("on")}, R::sync},
        {"set_handover", {arg::boolean("open")}, R::sync},
    }};
}

// Adds the bodies one by one under the names used in the table. The state is looked up when a
// command runs, not here, so QuitPath has to be managed before the first call rather than before
// registration.
Status register_shell_commands(shell::CommandRegistry& r) {
    std::vector<std::pair<std::string_view, shell::CommandBody>> bodies = {
        {"early_take",
         [](App& app, const shell::Args& a, const Responder& res) { res.ok(text_list(early_take(app, a[kEvent]))); }},
        {"show_window",
         [](App& app, const shell::Args&, const Responder& res) {
             show_main_window(app);
             res.ok(nullptr);
         }},
        {"request_quit",
         [](App& app, const shell::Args&, const Responder& res) {
             (void)app.state<QuitPath>().handle_quit_request(app, QuitReason::quit());
             // The outcome of the quit request is dropped: the page gets null whether or not the
             // program goes on to quit.
             res.ok(nullptr);
         }},
        {"request_restart",
         [](App& app, const shell::Args&, const Responder& res) {
             // Unlike a quit, a restart can be refused, and the page then receives the error text.
             auto st = app.state<QuitPath>().request_restart(app);
             if (!st) return res.fail(st.error());
             res.ok(nullptr);
         }},
        {"request_update_install",
         [](App& app, const shell::Args&, const Responder& res) {
             // Here the result of the quit request is itself the answer, so the page learns what
             // became of its press.
             res.ok(app.state<QuitPath>().handle_quit_request(app, QuitReason::press()));
         }},
        {"request_idle_install",
         [](App& app, const shell::Args& a, const Responder& res) {
             // The reason carries the version the page names, which a press does not.
             res.ok(app.state<QuitPath>().handle_quit_request(app, QuitReason::idle(a[kVersion])));
         }},
        {"update_install_running",
         [](App& app, const shell::Args& a, const Responder& res) {
             app.state<QuitPath>().update_install_running(a[kRunning]);
             res.ok(nullptr);
         }},
        {"set_update_armed",
         [](App& app, const shell::Args& a, const Responder& res) {
             // The previous value that exchange gives back is not needed.
             app.state<QuitPath>().flags.update_armed.exchange(a[kArmed]);
             res.ok(nullptr);
         }},
        {"update_blocked", [](App&, const shell::Args&, const Responder& res) { res.ok(nullptr); }},
        {"set_autostart", [](App&, const shell::Args&, const Responder& res) { res.fail(std::string(kUnsupported)); }},
        {"autostart_status", [](App&, const shell::Args&, const Responder& res) { res.ok(std::string(kUnsupported)); }},
        {"dictate_permitted", [](App&, const shell::Args&, const Responder& res) { res.ok(true); }},
        {"dictation_quote", [](App&, const shell::Args&, const Responder& res) { res.ok(false); }},
        {"set_handover",
         [](App& app, const shell::Args& a, const Responder& res) {
             app.state<QuitPath>().handover.set(a[kOpen]);
             res.ok(nullptr);
         }},
    };
    // Stops at the first name the registry refuses and returns that error; the bodies after it are
    // not added.
    for (auto& [name, body] : bodies)
        if (auto st = r.add(name, std::move(body)); !st) return st;
    return {};
}

}  // namespace mivo::app
