/*
 * Turns each answer record into JSON text through its record description, so keys and their order
 * are changed there.
 */
#include "core/records/window_answers.hpp"

namespace mivo::records {

std::string write_permission_status(const NoticeStatus& status) { return json::write(status); }
std::string write_notice_request_answer(const NoticeGrant& grant) { return json::write(grant); }
std::string write_offer_state_answer(const OfferState& state) { return json::write(state); }
// The optional is written whole, which lets an absent subject become null.
std::string write_card_subject(const std::optional<CardSubject>& subject) { return json::write(subject); }
std::string write_card_choice(const CardChoice& choice) { return json::write(choice); }

}  // namespace mivo::records
