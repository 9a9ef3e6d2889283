/*
 * Binds the dictation engine to the shell's command table. An engine slot builds the engine on the
 * first call that needs it, wrapping the lent parts in a host that fills in defaults for missing
 * callbacks. The command handlers look the engine up through the slot when they run, pass their
 * arguments to one method and answer at once with an empty result; the microphone list instead
 * answers with text. The slot's lock guards both the parts and the engine pointer, so parts must
 * be lent before the first command runs.
 */
#include "dictation/engine/commands.hpp"

#include <mutex>

#include "dictation/engine/stream.hpp"
#include "core/runtime/data_dir.hpp"

namespace mivo::dictation {
namespace {

class PartsHost final : public DictationHost {
public:
    // Holds its own copy of the parts, so a later lend() does not reach a host that is already
    // built.
    explicit PartsHost(EngineParts parts) : parts_(std::move(parts)) {}
    void emit(std::string_view event, std::string payload) override {
        if (parts_.emit) parts_.emit(event, payload);
    }
    Result<std::filesystem::path> data_folder() override { return data_dir(); }
    // An empty callback counts as false here, as it does for update_installing().
    bool capture_active() override { return parts_.capture_active && parts_.capture_active(); }
    void play_cue(Cue cue) override {
        if (parts_.play_cue) parts_.play_cue(cue);
    }
    Clock& clock() override { return system_clock(); }
    std::shared_ptr<audio::Backend> sound() override { return parts_.sound; }
    bool update_installing() override { return parts_.update_installing && parts_.update_installing(); }
    std::string trigger_key_name(std::uint64_t code) override {
        return parts_.key_name ? parts_.key_name(code) : std::to_string(code);
    }

private:
    EngineParts parts_;
};

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::uint64_t> kId{"id"}, kCall{"call"};
constexpr shell::Arg<records::Ticket> kTicket{"ticket"};
constexpr shell::Arg<std::string> kFallback{"fallback"};
constexpr shell::Arg<bool> kOn{"on"};

}  // namespace

// Builds the engine under the lock, so two threads making the first call get the same one. The
// returned reference does not keep the engine alive: it ends with reset().
DictationEngine& EngineSlot::get() {
    std::lock_guard g(lock_);
    if (engine_) return *engine_;
    auto engine = std::make_shared<DictationEngine>();
    engine->host = std::make_shared<PartsHost>(parts_);
    Dictate::StreamRunner runner = parts_.runner;
    // Without a lent runner the real stream session is used, so a Dictate built here has a runner
    // to call.
    if (!runner) runner = [](Dictate& d, StreamJob& job) { return run_stream_session(d, job); };
    // Dictate keeps a reference to the host, which is why the host is made first and stored beside
    // it.
    engine->dictate = std::make_shared<Dictate>(*engine->host, std::move(runner));
    engine_ = std::move(engine);
    return *engine_;
}

void EngineSlot::lend(EngineParts parts) {
    std::lock_guard g(lock_);
    parts_ = std::move(parts);
}

// Swaps the pointer out under the lock and destroys the engine outside it. Destruction joins
// threads and waits for running work, and a get() from elsewhere must not be blocked for that
// long.
void EngineSlot::reset() {
    std::shared_ptr<DictationEngine> gone;
    {
        std::lock_guard g(lock_);
        gone.swap(engine_);
    }
    // The state goes before the host it reports to.
    if (gone) gone->dictate.reset();
}

shell::CommandList engine_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"dictation_engine", {}, {
        {"dictate_tick", {arg::boolean("on")}, R::sync},
        {"dictate_connect", {arg::u64("id"), arg::record<records::Ticket>("ticket"), arg::text("fallback")},
         R::sync},
        {"dictate_abandon", {arg::u64("id")}, R::sync},
        {"dictate_settled", {arg::u64("id")}, R::sync},
        {"dictate_conversation", {arg::u64("call"), arg::boolean("on")}, R::sync},
    }};
}

Status register_dictation_engine_commands(shell::CommandRegistry& registry, std::shared_ptr<EngineSlot> slot) {
    // Resolves the engine per call instead of capturing it, so a command that runs after reset()
    // gets a newly built engine. The captured shared pointer keeps the slot itself alive as long
    // as the handlers.
    auto engine = [slot]() -> Dictate& { return *slot->get().dictate; };
    auto ok = registry.add("dictate_connect", [engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        engine().connect_dictation(args[kId], args[kTicket], args[kFallback]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_abandon", [engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        engine().abandon_dictation(args[kId]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_settled", [engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        engine().rest_pill_after(args[kId]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_conversation",
                      [engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
                          engine().set_dictation_conversation(args[kCall], args[kOn]);
                          r.ok(nullptr);
                      });
    if (!ok) return ok;
    ok = registry.add("dictate_tick", [engine](shell::App&, const shell::Args& args, const shell::Responder& r) {
        engine().set_tick(args[kOn]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    // Listing asks the audio system, which can hang: the list waits on the blocking pool.
    return registry.add(
        "dictate_mics",
        [slot](shell::App&, const shell::Args&, const shell::Responder& r) {
            r.ok_text(write_mics_answer(list_input_devices(*slot->get().host->sound())));
        },
        shell::Blocks::yes);
}

}  // namespace mivo::dictation
