/*
 * Builds the service command answers and writes them as JSON. Most go through their record
 * description, while the live push answer is assembled member by member.
 */
#include "core/records/service_answers.hpp"

namespace mivo::records {

Uploaded uploaded(std::uint64_t bytes, Answer answer) {
    return Uploaded{bytes, std::move(answer.status), std::move(answer.error), std::move(answer.duplicate_of)};
}

std::string serialize_upload_answer(Uploaded uploaded) { return json::write(uploaded); }

void write_answer_field(json::ObjectWriter& object, const std::optional<RemoteAnswer>& answer) {
    json::append(object.key("answer"), answer);
}

// Pushed has no record description, so the order of these calls sets the key order.
std::string write_push_live_answer(Pushed pushed) {
    std::string out;
    json::ObjectWriter o(out);
    json::append_u64(o.key("sent"), pushed.sent);
    json::append_u64(o.key("held"), pushed.held);
    json::append_u64(o.key("before"), pushed.before);
    json::append_u64(o.key("reach"), pushed.reach);
    // An absent answer drops its key, whereas failed is written even when absent.
    if (pushed.answer) write_answer_field(o, pushed.answer);
    json::append(o.key("failed"), pushed.failed);
    o.end();
    return out;
}

std::string write_attach_answer(Attached attached) { return json::write(attached); }

std::string write_sign_in_answer(SignedIn signed_in) {
    // Overrides whatever count the caller supplied, in this function's own copy.
    signed_in.adopted = 0;  // this program adopts nothing
    return json::write(signed_in);
}

std::string write_authorize_answer(Authorized authorized) { return json::write(authorized); }

}  // namespace mivo::records
