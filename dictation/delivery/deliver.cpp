#include "dictation/delivery/deliver.hpp"

#include "core/runtime/time_format.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {
namespace {

std::uint64_t elapsed_ms(Clock& clock, Nanos since) {
    auto d = clock.awake() - since;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t wall_now(Clock& clock) {
    const std::int64_t ms = clock.wall_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void send(const Emit& emit, std::string_view event, json::Value payload) {
    if (emit) emit(event, std::move(payload));
}

}  // namespace

PasteEnv DeliveryHost::paste_env() {
    return PasteEnv{*desktop, *clipboard, *keys, clock_ref(), paste, start_restore, primary.get()};
}

Delivery deliver_dictation(DeliveryHost& host, const Emit& emit, const Dictated& dictated,
                           const Result<std::filesystem::path>& data) {
    const auto& [id, text, said, language, released_at] = dictated;
    Clock& clock = host.clock_ref();
    Delivery out;
    auto& m = out.measure;
    m.id = id;
    std::optional<std::string> journal_error;
    if (!data) journal_error = data.error();

    // Read before anything else of the desktop, so that a change of the window in front while
    // the delivery runs also ends the seam to the next dictation.
    const auto front_changes = host.desktop->front_changes();
    const auto app = foreground_app_exe(*host.desktop);
    const auto target_start = clock.awake();
    auto target = focused_text_target(*host.desktop, clock, app);
    m.target_ms = elapsed_ms(clock, target_start);

    // The said line is written once the target is known: a text typed into a password field is
    // not kept in clear.
    if (data) {
        const bool hidden = target && target->password();
        records::SaidRecord line{id,
                                 format_utc_ms(released_at),
                                 hidden ? std::string() : said,
                                 hidden ? std::string() : text,
                                 language,
                                 app ? app->stem : std::nullopt,
                                 app ? app->file_name : std::nullopt};
        if (auto st = append_dictation_record_said(*data, line); !st) {
            journal_error = st.error();
            give_up_and_tell(emit, *data, id, st.error());
        } else {
            // The pages' history rows take the record's texts at once.
            json::Value payload = json::Value::object();
            payload["historyId"] = id;
            payload["releasedAt"] = released_at;
            payload["said"] = line.said;
            payload["text"] = line.text;
            payload["app"] = line.app ? json::Value(*line.app) : json::Value(nullptr);
            send(emit, "dictation-said", std::move(payload));
        }
        if (hidden) {
            // The engine wrote what it heard before anyone knew where the text would go.
            if (auto st = hide_heard_text(*data, id); !st && !journal_error) journal_error = st.error();
            // A spoken password is never sent: its kept audio goes (now, or once it is finished),
            // and a mark keeps the dictation out of the unsent ones in every later run. The mark's
            // append also flushes the blanked heard line.
            hide_dictation_audio(*data, id);
            records::MarkRecord never{id, format_utc_ms(wall_now(clock)), records::MarkKind::Refused};
            if (auto st = append_dictation_record_mark(*data, never); !st && !journal_error) journal_error = st.error();
        }
    }

    const auto paste_start = clock.awake();
    if (target) {
        // A field known before the keys, or a window that its program's request proves.
        m.method = target->needs_proof() ? records::DeliveryMethod::ProvedPaste : records::DeliveryMethod::FieldPaste;
        m.role = target->role;
        auto env = host.paste_env();
        auto pasted = paste_text(env, text, *target);
        m.paste_ms = elapsed_ms(clock, paste_start);
        if (pasted) {
            m.outcome = records::DeliveredOutcome::Pasted;
            // A password field's text never stands for the text before the cursor: it would go to
            // the clean-up with the next dictation.
            if (front_changes && !target->password())
                host.seam.delivered(SeamMark{target->window, target->focus_window, *front_changes, text, clock.awake()});
            else
                host.seam.delivered(std::nullopt);
            out.target = std::move(*target);
        } else {
            m.outcome = records::DeliveredOutcome::Card;
            m.why = pasted.error();
            release_target(*host.desktop, *target);
        }
    } else {
        m.method = records::DeliveryMethod::None;
        m.outcome = records::DeliveredOutcome::Card;
        m.why = target.error();
    }

    if (m.outcome == records::DeliveredOutcome::Card) {
        host.seam.delivered(std::nullopt);
        {
            std::lock_guard g(host.card_lock);
            host.open_card_id = id;
        }
        json::Value payload = json::Value::object();
        payload["id"] = id;
        payload["text"] = text;
        send(emit, "mivo://pill-card", std::move(payload));
    }

    const std::uint64_t end = wall_now(clock);
    m.wait_ms = end > released_at ? end - released_at : 0;
    if (data) {
        const bool proved = m.method == records::DeliveryMethod::ProvedPaste;
        const records::JournalOutcome kept = m.outcome == records::DeliveredOutcome::Card ? records::JournalOutcome::Card
                                             : proved ? records::JournalOutcome::ProvedPaste
                                                      : records::JournalOutcome::Pasted;
        records::OutcomeRecord line{id, format_utc_ms(wall_now(clock)), kept, m.why};
        if (auto st = append_dictation_record_outcome(*data, line); !st) {
            if (!journal_error) journal_error = st.error();
            give_up_and_tell(emit, *data, id, st.error());
        }
    }
    m.app = app ? app->file_name : std::nullopt;
    m.not_allowed = false;
    m.history_error = journal_error;
    return out;
}

void dictation_after(DeliveryHost& host, const Emit& emit, std::string_view outcome, std::optional<std::string> id,
                     std::optional<std::string> error) {
    {
        std::lock_guard g(host.card_lock);
        if (!id) {
            id = std::move(host.open_card_id);
            host.open_card_id.reset();
        } else if (host.open_card_id == id) {
            host.open_card_id.reset();
        }
    }
    if (id) {
        records::JournalOutcome kind = outcome == "copied"        ? records::JournalOutcome::Copied
                                       : outcome == "copy-failed" ? records::JournalOutcome::CopyFailed
                                                                  : records::JournalOutcome::Closed;
        const std::string at = format_utc_ms(wall_now(host.clock_ref()));
        auto data = host.data_folder ? host.data_folder() : Result<std::filesystem::path>(fail("no data folder"));
        Status written = data ? append_dictation_record_outcome(*data, {*id, at, kind, std::nullopt})
                              : Status(fail(data.error()));
        if (!written && !error) error = written.error();
    }
    json::Value payload = json::Value::object();
    payload["id"] = id ? json::Value(*id) : json::Value(nullptr);
    payload["outcome"] = std::string(outcome);
    payload["error"] = error ? json::Value(*error) : json::Value(nullptr);
    send(emit, "mivo://dictation-after", std::move(payload));
}

void give_up_and_tell(const Emit& emit, const std::filesystem::path& data, const std::string& id, const std::string& why) {
    auto first = give_up_dictation(data, id);
    if (first && !*first) return;  // told already
    json::Value payload = json::Value::object();
    payload["historyId"] = id;
    payload["error"] = why;
    payload["diskFull"] = data_folder_full(data);
    send(emit, "dictation-unkept", std::move(payload));
}

Status record_dictation_heard(DeliveryHost& host, const std::string& id, const std::string& heard,
                              const std::string& language, std::uint64_t at_ms) {
    auto data = host.data_folder ? host.data_folder() : Result<std::filesystem::path>(fail("no data folder"));
    if (!data) return fail(data.error());
    return append_dictation_record_heard(*data, {id, format_utc_ms(at_ms), heard, language});
}

}  // namespace mivo::dictation
