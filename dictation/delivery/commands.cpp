/*
 * Binds the dictation history, its audio, imports and text delivery to named commands that the
 * pages call. delivery_command_list describes the commands and register_delivery_commands attaches
 * handlers to them, so names and argument keys must agree between the two. A typical handler finds
 * the data folder, calls one function of the delivery code and answers through its responder,
 * passing a failure on as its sentence. The delivery handler goes further: it pastes, answers, and
 * then watches the field on the same worker.
 */
#include "dictation/delivery/commands.hpp"

#include <random>

#include "core/json/writer.hpp"
#include "dictation/engine/journal.hpp"
#include "core/records/named_writers.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/time_format.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/imports.hpp"
#include "dictation/delivery/url_scheme.hpp"
#include "dictation/delivery/learning.hpp"
#include "dictation/delivery/pill_card.hpp"
#include "dictation/delivery/vocabulary.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/engine/commands.hpp"
#include "platform/shell/app.hpp"

namespace mivo::dictation {
namespace {

Clock& clock_of(const DeliveryEnv& env) { return env.clock ? *env.clock : system_clock(); }

// A clock set before 1970 gives a negative count, which would become a huge number as unsigned; it
// counts as 0 instead.
std::uint64_t wall_now(const DeliveryEnv& env) {
    const std::int64_t ms = clock_of(env).wall_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Each thread seeds its own generator on first use, so handlers running at once need no lock. Both
// bounds are included.
std::uint16_t thread_random16() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
}

// The returned function holds the application by reference and must not outlive it; what emit
// answers is dropped.
Emit app_emitter(shell::App& app) {
    return [&app](std::string_view event, json::Value payload) { (void)app.emit(event, std::move(payload)); };
}

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<std::optional<std::uint64_t>> kNewest{"newest"};
constexpr shell::Arg<std::string> kId{"id"}, kAudio{"audio"}, kPath{"path"}, kScheme{"scheme"}, kText{"text"},
    kSaid{"said"}, kLanguage{"language"};
constexpr shell::Arg<std::uint64_t> kReleasedAt{"releasedAt"};
constexpr shell::Arg<std::optional<std::string>> kHistoryId{"historyId"}, kUser{"user"};

}  // namespace

Result<std::filesystem::path> history_data_folder(const DeliveryEnv& env) {
    auto folder = env.data_folder ? env.data_folder() : data_dir();
    if (!folder) return fail("no local data folder: " + folder.error());
    return folder;
}

std::optional<std::string> owner_from_argument(const std::optional<std::string>& user) {
    if (!user || trim_unicode_space(*user).empty()) return std::nullopt;
    return user;
}

// Each listener holds its own copy of the shared pointer, so the host lives at least as long as
// the listeners do.
void listen_pill_card(shell::App& app, std::shared_ptr<DeliveryHost> host) {
    app.listen("mivo://pill-copy",
               [host](shell::App& a, const json::Value& payload) { on_pill_copy(*host, app_emitter(a), payload); });
    app.listen("mivo://pill-card-closed",
               [host](shell::App& a, const json::Value& payload) { on_pill_close(*host, app_emitter(a), payload); });
}

shell::CommandList delivery_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"dictation_delivery", {}, {
        {"dictation_deliver",
         {arg::text("text"), arg::text("said"), arg::text("language"), arg::u64("releasedAt"),
          arg::opt_text("historyId")},
         R::task},
        {"dictation_window_words", {}, R::task_no_args},
        {"dictation_before_cursor", {}, R::task_no_args},
        {"dictate_mics", {}, R::task_no_args},
        {"dictation_history", {arg::opt_u64("newest")}, R::task},
        {"dictation_forget", {arg::text("id")}, R::task},
        {"dictation_audio", {arg::text("id")}, R::task},
        {"dictation_save_audio", {arg::app(), arg::text("id"), arg::text("name"), arg::opt_text("title")}, R::task},
        {"dictation_sound", {arg::text("audio")}, R::sync},
        {"dictation_unsent", {}, R::sync},
        {"dictation_mark", {arg::text("id"), arg::text("kind")}, R::sync},
        {"dictation_settled", {arg::text("id"), arg::text("user"), arg::record<records::Measured>("measured")}, R::sync},
        {"dictation_set_owner", {arg::opt_text("user")}, R::sync},
        {"discard_import", {arg::text("path")}, R::sync},
        {"opens_scheme", {arg::text("scheme")}, R::sync},
    }};
}

// Adds the handlers one by one and returns the first failure, with those added before it left
// registered. Handlers that need `env` hold their own copy, so later changes to the caller's have
// no effect. The clock in it is a plain pointer, so a given clock must outlive the handlers.
Status register_delivery_commands(shell::CommandRegistry& registry, DeliveryEnv env) {
    auto ok = registry.add("dictation_history", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto data = history_data_folder(env);
        if (!data) return r.fail(data.error());
        const auto& newest = args[kNewest];
        // An absent count stays absent rather than becoming 0. The cap matters only where size_t
        // is narrower than 64 bits: with 32 bits, 4294967296 would otherwise be cut to 0.
        auto listing = dictation_history_json(
            *data, newest ? std::optional<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(*newest, SIZE_MAX)))
                          : std::nullopt);
        if (!listing) return r.fail(listing.error());
        r.ok_text(std::move(*listing));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("dictation_audio", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto data = history_data_folder(env);
        if (!data) return r.fail(data.error());
        auto bytes = read_kept_audio(*data, args[kId]);
        if (!bytes) return r.fail(bytes.error());
        r.bytes(shell::Bytes(bytes->begin(), bytes->end()));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("dictation_forget", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto data = history_data_folder(env);
        if (!data) return r.fail(data.error());
        auto done = forget_dictation(*data, args[kId], format_utc_ms(wall_now(env)));
        if (!done) return r.fail(done.error());
        r.ok_text(records::write_forget_answer(*done));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("dictation_unsent", [env](shell::App&, const shell::Args&, const shell::Responder& r) {
        auto data = history_data_folder(env);
        if (!data) return r.fail(data.error());
        auto answer = unsent_dictations_json(*data, wall_now(env));
        if (!answer) return r.fail(answer.error());
        r.ok_text(std::move(*answer));
    });
    if (!ok) return ok;
    ok = registry.add("dictation_sound", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto data = history_data_folder(env);
        if (!data) return r.fail(data.error());
        auto sound = read_history_sound(*data, args[kAudio]);
        if (!sound) return r.fail(sound.error());
        // The Result says whether the reading worked, the optional inside it whether there was a
        // sound; having none is answered as null, not as a failure.
        if (!*sound) return r.ok(nullptr);
        r.ok(std::move(**sound));
    });
    if (!ok) return ok;
    ok = registry.add("discard_import", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto imports = imports_dir_created(env.data_folder ? env.data_folder() : data_dir());
        if (!imports) return r.fail(imports.error());
        auto done = discard_import_file(*imports, args[kPath]);
        if (!done) return r.fail(done.error());
        r.ok(nullptr);
    });
    if (!ok) return ok;
    ok = registry.add("opens_scheme", [](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto known = url_scheme_registered(args[kScheme]);
        // Null keeps a lookup that gave no answer apart from the value of one that did.
        r.ok(known ? nlohmann::json(*known) : nlohmann::json(nullptr));
    });
    if (!ok) return ok;
    // The handlers in this block dereference the host without a test, so they are registered only
    // when there is one. The shared pointer in their copy of `env` keeps it alive.
    if (env.delivery) {
        ok = registry.add("dictation_deliver", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
            auto& host = *env.delivery;
            // One rule for every history id: one that could never be forgotten is not taken.
            std::string id;
            if (const auto& given = args[kHistoryId]) {
                if (!is_dictation_history_id(*given)) return r.fail("not a dictation id");
                id = *given;
            } else {
                // The random part sets apart deliveries made within the same millisecond.
                id = records::delivery_history_id(wall_now(env), env.random16 ? env.random16() : thread_random16());
            }
            // A missing folder does not stop the paste: the Result goes on whole, and
            // deliver_dictation puts its error into the measure while still trying to deliver.
            const auto data = history_data_folder(env);
            // learn_words gets both the live counter and this number, so a newer delivery shows as
            // a difference: with generation 4 here, the next delivery moves the counter to 5.
            const std::uint64_t generation = ++host.delivery_sequence;
            const Emit emit = env.emit ? env.emit : Emit([](std::string_view, json::Value) {});
            auto delivery = deliver_dictation(host, emit, {id, args[kText], args[kSaid], args[kLanguage], args[kReleasedAt]}, data);
            r.ok_text(records::write_delivery_measure(delivery.measure));
            // A target comes back only after a successful paste. Where the text went to a card,
            // deliver_dictation has released its target or never had one, so nothing is left to
            // watch or release.
            if (!delivery.target) return;
            // The page has its answer; this worker now watches the field for corrections.
            auto learned = learn_words(*host.desktop, host.clock_ref(), host.delivery_sequence, generation, id,
                                       args[kText], *delivery.target);
            // The pages get the record's own text, its keys in their declared order.
            if (env.emit_text) env.emit_text("mivo://dictation-learned", records::write_dictation_learned(learned));
            // Pairs with the target that deliver_dictation left open, and must come after
            // learn_words, which still uses it.
            release_target(*host.desktop, *delivery.target);
        }, shell::Blocks::yes);
        if (!ok) return ok;
        // The screen words: each reading runs on the blocking pool and answers null when it gives
        // nothing or fails.
        ok = registry.add("dictation_window_words", [env](shell::App&, const shell::Args&, const shell::Responder& r) {
            auto& host = *env.delivery;
            const std::uint64_t began = wall_now(env);
            records::WindowWords answer;
            std::optional<WindowTexts> read;
            try {
                read = collect_window_texts(*host.desktop, host.clock_ref(), WindowLimits{});
            } catch (const std::exception&) {
                // After a throw the answer's other fields stay as constructed, and it still goes
                // out with the time spent.
                read.reset();
            }
            if (read) {
                answer.words = screen_vocabulary(read->texts);
                answer.nodes = read->nodes;
                answer.cut = read->cut;
            }
            const std::uint64_t now = wall_now(env);
            // The wall clock may be set back during the reading, and the unsigned difference would
            // then wrap. With `began` at 5000, a `now` of 5120 gives 120 and one of 4990 gives 0.
            answer.ms = now > began ? now - began : 0;
            r.ok_text(records::write_window_words_answer(std::move(answer)));
        }, shell::Blocks::yes);
        if (!ok) return ok;
        ok = registry.add("dictation_before_cursor", [env](shell::App&, const shell::Args&, const shell::Responder& r) {
            auto& host = *env.delivery;
            const std::uint64_t began = wall_now(env);
            records::BeforeCursor answer;
            try {
                answer.text = read_text_before_cursor(*host.desktop, host.clock_ref(), kBeforeCursorUnits);
                // Where the field cannot be read, the last dictation pasted into the same window.
                if (!answer.text) answer.text = host.seam.before(*host.desktop, host.clock_ref(), kBeforeCursorUnits);
            } catch (const std::exception&) {
                // A throw from either source ends here, so the page gets an answer without text
                // rather than a failure.
                answer.text.reset();
            }
            const std::uint64_t now = wall_now(env);
            answer.ms = now > began ? now - began : 0;
            r.ok_text(records::write_before_cursor_answer(std::move(answer)));
        }, shell::Blocks::yes);
        if (!ok) return ok;
    }
    return registry.add("dictation_set_owner", [env](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto owner = owner_from_argument(args[kUser]);
        // No owner is passed on as well, not skipped, so the setter also hears when the owner is
        // taken away. Without a setter the command still succeeds and changes nothing.
        if (env.set_owner) env.set_owner(std::move(owner));
        r.ok(nullptr);
    });
}

}  // namespace mivo::dictation
