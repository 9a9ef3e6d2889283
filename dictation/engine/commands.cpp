#include "dictation/engine/commands.hpp"

#include <mutex>

#include "dictation/engine/stream.hpp"
#include "core/runtime/data_dir.hpp"
#include "platform/shell/app.hpp"

namespace mivo::dictation {
namespace {

class AppHost final : public DictationHost {
public:
    AppHost(shell::App& app, EngineParts parts) : app_(app), parts_(std::move(parts)) {}
    void emit(std::string_view event, std::string payload) override { (void)app_.emit_text(event, payload); }
    Result<std::filesystem::path> data_folder() override { return data_dir(); }
    bool capture_active() override { return parts_.capture_active && parts_.capture_active(app_); }
    void play_cue(Cue cue) override {
        if (parts_.play_cue) parts_.play_cue(app_, cue);
    }
    Clock& clock() override { return system_clock(); }
    std::shared_ptr<audio::Backend> sound() override { return parts_.sound; }
    bool update_installing() override { return parts_.update_installing && parts_.update_installing(app_); }
    std::string trigger_key_name(std::uint64_t code) override {
        return parts_.key_name ? parts_.key_name(code) : std::to_string(code);
    }

private:
    shell::App& app_;
    EngineParts parts_;
};

std::mutex& install_lock() {
    static std::mutex m;
    return m;
}

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::uint64_t> kId{"id"}, kCall{"call"};
constexpr shell::Arg<records::Ticket> kTicket{"ticket"};
constexpr shell::Arg<std::string> kFallback{"fallback"};
constexpr shell::Arg<bool> kOn{"on"};

}  // namespace

DictationEngine& dictation_engine(shell::App& app) {
    std::lock_guard g(install_lock());
    if (auto* e = app.try_state<DictationEngine>()) return *e;
    const auto* lent = app.try_state<EngineParts>();
    const EngineParts parts = lent ? *lent : EngineParts{};
    auto engine = std::make_shared<DictationEngine>();
    engine->host = std::make_shared<AppHost>(app, parts);
    Dictate::StreamRunner runner = parts.runner;
    if (!runner) runner = [](Dictate& d, StreamJob& job) { return run_stream_session(d, job); };
    engine->dictate = std::make_shared<Dictate>(*engine->host, std::move(runner));
    app.manage(engine);
    return *app.try_state<DictationEngine>();
}

shell::CommandList engine_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"dictation_engine", {}, {
        {"dictate_tick", {arg::app(), arg::boolean("on")}, R::sync},
        {"dictate_connect", {arg::app(), arg::u64("id"), arg::record<records::Ticket>("ticket"), arg::text("fallback")},
         R::sync},
        {"dictate_abandon", {arg::app(), arg::u64("id")}, R::sync},
        {"dictate_settled", {arg::app(), arg::u64("id")}, R::sync},
        {"dictate_conversation", {arg::app(), arg::u64("call"), arg::boolean("on")}, R::sync},
    }};
}

Status register_dictation_engine_commands(shell::CommandRegistry& registry) {
    auto engine = [](shell::App& app) -> Dictate& { return *dictation_engine(app).dictate; };
    auto ok = registry.add("dictate_connect", [engine](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        engine(app).connect_dictation(args[kId], args[kTicket], args[kFallback]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_abandon", [engine](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        engine(app).abandon_dictation(args[kId]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_settled", [engine](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        engine(app).rest_pill_after(args[kId]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("dictate_conversation",
                      [engine](shell::App& app, const shell::Args& args, const shell::Responder& r) {
                          engine(app).set_dictation_conversation(args[kCall], args[kOn]);
                          r.ok(nullptr);
                      });
    if (!ok) return ok;
    ok = registry.add("dictate_tick", [engine](shell::App& app, const shell::Args& args, const shell::Responder& r) {
        engine(app).set_tick(args[kOn]);
        r.ok(nullptr);
    });
    if (!ok) return ok;
    // Listing asks the audio system, which can hang: the list waits on the blocking pool.
    return registry.add(
        "dictate_mics",
        [](shell::App& app, const shell::Args&, const shell::Responder& r) {
            r.ok_text(write_mics_answer(list_input_devices(*dictation_engine(app).host->sound())));
        },
        shell::Blocks::yes);
}

}  // namespace mivo::dictation
