/*
 * Builds the trigger engine on demand and answers the trigger commands. The handlers that need the
 * hooks, the arming or the wake words reach them through TriggerSlot::get(), so the first such
 * command builds them. Commands that only change settings write to the shared trigger settings,
 * which the hooks refer to as well, and leave the engine unbuilt.
 */
#include "dictation/triggers/commands.hpp"

#include <mutex>

#include "core/json/record.hpp"
#include "platform/shell/app.hpp"

namespace mivo::dictation::triggers {
namespace {

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<bool> kOn{"on"}, kFnOn{"fnOn"}, kPractice{"practice"};
constexpr shell::Arg<std::vector<std::uint64_t>> kMice{"mice"};
constexpr shell::Arg<std::vector<std::string>> kShortcuts{"shortcuts"};
constexpr shell::Arg<std::uint64_t> kId{"id"};

}  // namespace

EngineParts engine_parts() {
    EngineParts p;
    p.key_name = [](std::uint64_t code) { return trigger_key_name(static_cast<std::uint32_t>(code)); };
    return p;
}

TriggerEngine& TriggerSlot::get() {
    // The engine is fetched before lock_ is taken, so none of its work runs under this lock.
    auto& engine = engine_->get();
    std::lock_guard g(lock_);
    if (triggers_) return *triggers_;
    // The parts are made in the order they depend on each other: the hooks refer to the layer, the
    // arming to the engine and the hooks. The result is stored only when complete, so an exception
    // on the way leaves the slot empty and the next call starts afresh.
    auto t = std::make_unique<TriggerEngine>();
    t->dictate = engine.dictate;
    t->layer = keys_;
    t->hooks = std::make_unique<KeyHooks>(*t->layer, trigger_settings(), engine.host->clock());
    t->arming = std::make_unique<Arming>(*t->dictate, *t->hooks);
    triggers_ = std::move(t);
    return *triggers_;
}

void TriggerSlot::reset() {
    // Declared outside the locked block so that the triggers are destroyed after lock_ is
    // released, and a slow teardown does not hold the lock. References handed out by get() end
    // here.
    std::unique_ptr<TriggerEngine> gone;
    {
        std::lock_guard g(lock_);
        gone.swap(triggers_);
    }
}

shell::CommandList trigger_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"dictation_engine", {}, {
        {"dictate_arm", {arg::boolean("on")}, R::sync},
        {"dictate_triggers", {arg::boolean("fnOn"), arg::u64s("mice"), arg::texts("shortcuts")}, R::sync},
        {"dictate_keys_heard", {}, R::sync},
        {"wake_set", {arg::boolean("on"), arg::boolean("practice")}, R::sync},
        {"wake_status", {}, R::sync},
        {"wake_clip", {arg::u64("id")}, R::sync},
    }};
}

Status register_trigger_commands(shell::CommandRegistry& registry, std::shared_ptr<TriggerSlot> triggers) {
    // The captured pointer keeps the slot alive as long as a handler is registered, and get() runs
    // per command, so registering builds nothing.
    auto trigger_engine = [triggers]() -> TriggerEngine& { return triggers->get(); };
    auto ok = registry.add("dictate_arm", [trigger_engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto armed = trigger_engine().arming->arm(args[kOn]);
        if (armed) r.ok(true);
        else r.fail(armed.error());
    });
    if (!ok) return ok;
    ok = registry.add("dictate_triggers", [](shell::App&, const shell::Args& args, const shell::Responder& r) {
        // A running KeyHooks takes a fresh snapshot of these settings for every event, so new
        // triggers count from the next input without reinstalling the hooks.
        apply_trigger_keys(trigger_settings(), args[kFnOn], args[kMice], args[kShortcuts]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_choose", [](shell::App&, const shell::Args& args, const shell::Responder& r) {
        trigger_settings().choosing.store(args[kOn]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_keys_heard", [trigger_engine](shell::App&, const shell::Args&, const shell::Responder& r) {
        r.ok_text(write_key_hook_counters(trigger_engine().hooks->counters));
    });
    if (!ok) return ok;
    ok = registry.add("wake_set", [trigger_engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto& t = trigger_engine();
        r.ok_text(json::write(t.wake.set(t.dictate->host(), args[kOn], args[kPractice])));
    });
    if (!ok) return ok;
    ok = registry.add("wake_status", [trigger_engine](shell::App&, const shell::Args&, const shell::Responder& r) {
        r.ok_text(json::write(trigger_engine().wake.status()));
    });
    if (!ok) return ok;
    return registry.add("wake_clip", [](shell::App&, const shell::Args& args, const shell::Responder& r) {
        const std::uint64_t id = args[kId];
        auto clip = take_wake_clip(id);
        if (!clip) return r.fail("no clip kept for request " + std::to_string(id));
        r.bytes(pcm16k_as_wav(*clip));
    });
}

}  // namespace mivo::dictation::triggers
