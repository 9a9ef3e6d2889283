// Answers of the notice, meeting-offer and call-card commands, and the payload of the event
// "mivo://card". This program posts no system notices, so `NoticeStatus` and `NoticeGrant` only
// ever hold the fixed values they are built with.
#pragma once
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct NoticeStatus {
    bool can_prompt = false;
    bool can_alert = false;
    bool can_break_focus = false;
    std::string status = "unsupported";
};

struct NoticeGrant {
    bool granted = false;
    std::string status = "unsupported";
};

struct OfferState {
    bool front = false;      // the window "main" exists, is visible, not minimized and focused
    bool recording = false;  // a recording is open
};

// Settles `front` from the three questions to the window "main", asked in the order visible,
// minimized, focused (each a callable giving Result<bool>). An answer that rules the window out
// ends the questions; a failed first or third question gives false; a failed second counts as
// not minimized.
template <class Visible, class Minimized, class Focused>
bool offer_front(Visible&& visible, Minimized&& minimized, Focused&& focused) {
    Result<bool> shown = visible();
    if (!shown || !*shown) return false;
    Result<bool> small = minimized();
    if (small && *small) return false;
    Result<bool> has_focus = focused();
    return has_focus && *has_focus;
}

struct CardSubject {
    std::string id;
    std::string title;
    std::string app;
};

struct CardChoice {
    std::string id;
    std::string action;
    std::string app;
};

inline const auto& record_info(const NoticeStatus*) {
    using namespace mivo::json;
    static const auto info = record<NoticeStatus>(
        "NoticeStatus", field("canPrompt", &NoticeStatus::can_prompt), field("canAlert", &NoticeStatus::can_alert),
        field("canBreakFocus", &NoticeStatus::can_break_focus), field("status", &NoticeStatus::status));
    return info;
}

inline const auto& record_info(const NoticeGrant*) {
    using namespace mivo::json;
    static const auto info = record<NoticeGrant>("NoticeGrant", field("granted", &NoticeGrant::granted),
                                                 field("status", &NoticeGrant::status));
    return info;
}

inline const auto& record_info(const OfferState*) {
    using namespace mivo::json;
    static const auto info = record<OfferState>("OfferState", field("front", &OfferState::front),
                                                field("recording", &OfferState::recording));
    return info;
}

inline const auto& record_info(const CardSubject*) {
    using namespace mivo::json;
    static const auto info = record<CardSubject>("CardSubject", field("id", &CardSubject::id),
                                                 field("title", &CardSubject::title), field("app", &CardSubject::app));
    return info;
}

inline const auto& record_info(const CardChoice*) {
    using namespace mivo::json;
    static const auto info = record<CardChoice>("CardChoice", field("id", &CardChoice::id),
                                                field("action", &CardChoice::action), field("app", &CardChoice::app));
    return info;
}

std::string write_permission_status(const NoticeStatus& status);
std::string write_notice_request_answer(const NoticeGrant& grant);
std::string write_offer_state_answer(const OfferState& state);
// The subject, or the four letters null when there is none for the caller.
std::string write_card_subject(const std::optional<CardSubject>& subject);
std::string write_card_choice(const CardChoice& choice);

}  // namespace mivo::records
