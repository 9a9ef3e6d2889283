#include "service/signin/signin_commands.hpp"

#include "core/runtime/blocking_pool.hpp"
#include "platform/shell/backend.hpp"

namespace mivo::service {
namespace {

// The flow's environment for one call of the application `app`.
BrowserFlowEnv env_for(const std::shared_ptr<BrowserFlowHooks>& hooks, shell::App& app) {
    BrowserFlowEnv env = hooks->base;
    env.browser = hooks->browser.get();
    if (hooks->show_main_window) env.show_main_window = [hooks, &app] { hooks->show_main_window(app); };
    return env;
}

// Runs `work` on the blocking pool and answers its text or its failure.
void answer_later(const shell::Responder& responder, std::function<Result<std::string>()> work) {
    const bool taken = blocking_pool().submit([responder, work = std::move(work)] {
        auto done = work();
        if (!done) return responder.fail(done.error());
        responder.ok_text(*done);
    });
    if (!taken) responder.fail("the blocking task could not be started");
}

}  // namespace

Status register_browser_flow_commands(shell::CommandRegistry& registry, BrowserFlowHooks given) {
    auto hooks = std::make_shared<BrowserFlowHooks>(std::move(given));
    auto ok = registry.add("sign_in", [hooks](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        BrowserFlowEnv env = env_for(hooks, app);
        // Where no browser can be opened, the main page shows the sign-in address (a link to open
        // and an address to copy) and the sign-in goes on waiting: in the browser shell the person's
        // browser already shows that page, and in the web view the person copies it into a browser.
        env.show_address = [&app](const std::string& url) {
            (void)app.emit_to("main", kSignInAddressEvent, nlohmann::json(url));
        };
        answer_later(r, [env = std::move(env), base = args.text(1), device = args.text(2),
                         provider = args.text(3)]() -> Result<std::string> {
            auto signed_in = sign_in(env, base, device, provider);
            if (!signed_in) return fail(signed_in.error());
            return records::write_sign_in_answer(std::move(*signed_in));
        });
    });
    if (!ok) return ok;
    ok = registry.add("link_authorize", [hooks](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        answer_later(r, [env = env_for(hooks, app), base = args.text(1), token = args.text(2),
                         provider = args.text(3)]() -> Result<std::string> {
            auto back = link_authorize(env, base, token, provider);
            if (!back) return fail(back.error());
            return records::write_authorize_answer(std::move(*back));
        });
    });
    if (!ok) return ok;
    return registry.add("calendar_authorize", [hooks](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        answer_later(r, [env = env_for(hooks, app), base = args.text(1), token = args.text(2), provider = args.text(3),
                         hint = args.opt_text(4), purpose = args.opt_text(5),
                         want = args.opt_text(6)]() -> Result<std::string> {
            auto back = calendar_authorize(env, base, token, provider, hint, purpose, want);
            if (!back) return fail(back.error());
            return records::write_authorize_answer(std::move(*back));
        });
    });
}

}  // namespace mivo::service
