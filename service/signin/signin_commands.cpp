#include "service/signin/signin_commands.hpp"

#include "core/runtime/blocking_pool.hpp"

namespace mivo::service {
namespace {

// The flow's environment for one call. Where no browser can be opened, the
// main page is handed the address as `event` (a link to open and an address to copy) and the flow
// goes on waiting: in the browser shell the person's browser already shows that page, and in the web
// view the person copies it into a browser.
// The press takes its place in `family` here, as the page's call is read, so a later press always
// ends an earlier one, whichever of their flows the pool starts first.
BrowserFlowEnv env_for(const std::shared_ptr<BrowserFlowHooks>& hooks, std::string_view event, FlowGeneration& family) {
    BrowserFlowEnv env = hooks->base;
    env.place = BrowserFlowEnv::Place{&family, family.bump()};
    env.browser = hooks->browser.get();
    if (hooks->show_main_window) env.show_main_window = [hooks] { hooks->show_main_window(); };
    env.show_address = [hooks, event](const std::string& url) {
        if (hooks->address_shown) hooks->address_shown(event, url);
        if (hooks->tell_main_page) hooks->tell_main_page(event, url);
    };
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

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::string> kApiBase{"apiBase"}, kDeviceName{"deviceName"}, kProvider{"provider"},
    kToken{"token"};
constexpr shell::Arg<std::optional<std::string>> kHint{"hint"}, kPurpose{"purpose"}, kWant{"want"};

}  // namespace

shell::CommandList signin_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"service_client", {}, {
        {"sign_in", {arg::text("apiBase"), arg::text("deviceName"), arg::text("provider")},
         R::sync},
        {"link_authorize", {arg::text("apiBase"), arg::text("token"), arg::text("provider")},
         R::sync},
        {"calendar_authorize",
         {arg::text("apiBase"), arg::text("token"), arg::text("provider"), arg::opt_text("hint"),
          arg::opt_text("purpose"), arg::opt_text("want")},
         R::sync},
    }};
}

Status register_browser_flow_commands(shell::CommandRegistry& registry, BrowserFlowHooks given) {
    auto hooks = std::make_shared<BrowserFlowHooks>(std::move(given));
    auto ok = registry.add("sign_in", [hooks](shell::App&, const shell::Args& args, const shell::Responder& r) {
        answer_later(r, [env = env_for(hooks, kSignInAddressEvent, sign_in_generation()), base = args[kApiBase], device = args[kDeviceName],
                         provider = args[kProvider]]() -> Result<std::string> {
            auto signed_in = sign_in(env, base, device, provider);
            if (!signed_in) return fail(signed_in.error());
            return records::write_sign_in_answer(std::move(*signed_in));
        });
    });
    if (!ok) return ok;
    ok = registry.add("link_authorize", [hooks](shell::App&, const shell::Args& args, const shell::Responder& r) {
        answer_later(r, [env = env_for(hooks, kLinkAddressEvent, *identities_door().generation), base = args[kApiBase],
                         token = args[kToken], provider = args[kProvider]]() -> Result<std::string> {
            auto back = link_authorize(env, base, token, provider);
            if (!back) return fail(back.error());
            return records::write_authorize_answer(std::move(*back));
        });
    });
    if (!ok) return ok;
    return registry.add("calendar_authorize", [hooks](shell::App&, const shell::Args& args, const shell::Responder& r) {
        answer_later(r, [env = env_for(hooks, kLinkAddressEvent, *door_for_purpose(args[kPurpose]).generation),
                         base = args[kApiBase], token = args[kToken], provider = args[kProvider],
                         hint = args[kHint], purpose = args[kPurpose], want = args[kWant]]() -> Result<std::string> {
            auto back = calendar_authorize(env, base, token, provider, hint, purpose, want);
            if (!back) return fail(back.error());
            return records::write_authorize_answer(std::move(*back));
        });
    });
}

}  // namespace mivo::service
