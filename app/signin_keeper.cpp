/*
 * Tracks the sign-in that waits for the browser, so that pages other than the one that pressed can
 * see it and receive its result. Each press gets a number; joined pages are stored with the number
 * current when they joined, and the end of a press answers just those. The wrapper around sign_in
 * drives this by reporting the start and the end of each press. One mutex guards all the state.
 */
#include "app/signin_keeper.hpp"

#include <algorithm>

namespace mivo::app {

std::uint64_t SignInKeeper::began(std::string provider) {
    std::lock_guard lk(lock_);
    waiting_ = WaitingSignIn{std::move(provider), std::nullopt};
    return ++press_;
}

void SignInKeeper::address_shown(std::string url) {
    std::lock_guard lk(lock_);
    if (waiting_) waiting_->address = std::move(url);
}

// With presses 1 and 2 begun, the end of 1 answers the pages that joined 1 but leaves 2 waiting,
// as press_ is then 2.
void SignInKeeper::ended(std::uint64_t press, const shell::Answer& answer) {
    std::vector<shell::Responder> to_answer;
    {
        std::lock_guard lk(lock_);
        if (press == press_) waiting_.reset();
        for (auto it = joined_.begin(); it != joined_.end();) {
            if (it->first == press) {
                to_answer.push_back(std::move(it->second));
                it = joined_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Answered after the lock is released: a responder that called back into the keeper would
    // otherwise deadlock on the mutex.
    for (const auto& r : to_answer) (void)r.answer(answer);
}

std::optional<WaitingSignIn> SignInKeeper::waiting() const {
    std::lock_guard lk(lock_);
    return waiting_;
}

bool SignInKeeper::join(const shell::Responder& responder) {
    std::lock_guard lk(lock_);
    if (!waiting_) return false;
    joined_.emplace_back(press_, responder);
    return true;
}

shell::CommandList sign_in_keeping_command_list() {
    using R = shell::Route;
    return {"signin_keeper", {}, {
        {"sign_in_waiting", {}, R::sync},
        {"sign_in_join", {}, R::sync},
    }};
}

namespace {

constexpr shell::Arg<std::string> kProvider{"provider"};

}  // namespace

Status register_sign_in_keeping(shell::CommandRegistry& registry, std::shared_ptr<SignInKeeper> keeper) {
    auto ok = registry.wrap("sign_in", [keeper](shell::CommandBody inner) -> shell::CommandBody {
        return [keeper, inner](shell::App& app, const shell::Args& args, const shell::Responder& r) {
            // Must come before the inner body, which may answer before it returns; ended needs the
            // number by then.
            const std::uint64_t press = keeper->began(args[kProvider]);
            inner(app, args, shell::Responder("sign_in", [keeper, press, r](shell::Answer a) {
                      // The joined pages go first because the next line moves the answer away.
                      keeper->ended(press, a);
                      (void)r.answer(std::move(a));
                  }));
        };
    });
    if (!ok) return ok;
    ok = registry.add("sign_in_waiting", [keeper](shell::App&, const shell::Args&, const shell::Responder& r) {
        auto w = keeper->waiting();
        if (!w) return r.ok(nullptr);
        r.ok({{"provider", w->provider}, {"address", w->address ? nlohmann::json(*w->address) : nlohmann::json(nullptr)}});
    });
    if (!ok) return ok;
    return registry.add("sign_in_join", [keeper](shell::App&, const shell::Args&, const shell::Responder& r) {
        if (!keeper->join(r)) r.fail(std::string(kNoSignInWaits));
    });
}

}  // namespace mivo::app
