// Answers of the service client's commands, written once at the end of a successful call:
// `Uploaded` (`upload_recording`), `Pushed` (`push_live`), `Attached` (`upload_attachment`),
// `SignedIn` (`sign_in`) and `Authorized` (`link_authorize`, `calendar_authorize`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/records/stretches.hpp"
#include "core/records/upload_answers.hpp"

namespace mivo::records {

struct Uploaded {
    std::uint64_t bytes = 0;
    std::optional<std::string> status;        // key left out when absent
    std::optional<std::string> error;         // key left out when absent
    std::optional<std::string> duplicate_of;  // key left out when absent
};

// The answer of an upload that sent `bytes` and completed with `answer` (all absent when the
// completing answer could not be read).
Uploaded uploaded(std::uint64_t bytes, Answer answer);

struct Pushed {
    std::uint32_t sent = 0;    // chunks sent and accepted by this call
    std::uint64_t held = 0;    // bytes of the local stream files taken into account
    std::uint64_t before = 0;  // bytes of those streams the service held before this call
    std::uint64_t reach = 0;   // bytes of those streams the service holds after this call
    std::optional<RemoteAnswer> answer;  // key left out when absent
    std::optional<std::string> failed;   // null when every chunk that was due went out
};

struct Attached {
    std::uint16_t status = 0;  // the HTTP status of the attachment upload, whatever its value
};

struct SignedIn {
    std::string token;  // handed to the pages, which keep it in their own storage
    json::Value user;   // written compact, object members in ascending byte order
    std::uint32_t adopted = 0;
};

struct Authorized {
    std::string query;
};

inline const auto& record_info(const Uploaded*) {
    using namespace mivo::json;
    static const auto info =
        record<Uploaded>("Uploaded", field("bytes", &Uploaded::bytes), field("status", &Uploaded::status).skip_if_absent(),
                         field("error", &Uploaded::error).skip_if_absent(),
                         field("duplicateOf", &Uploaded::duplicate_of).skip_if_absent());
    return info;
}

inline const auto& record_info(const Attached*) {
    using namespace mivo::json;
    static const auto info = record<Attached>("Attached", field("status", &Attached::status));
    return info;
}

inline const auto& record_info(const SignedIn*) {
    using namespace mivo::json;
    static const auto info = record<SignedIn>("SignedIn", field("token", &SignedIn::token),
                                              field("user", &SignedIn::user), field("adopted", &SignedIn::adopted));
    return info;
}

inline const auto& record_info(const Authorized*) {
    using namespace mivo::json;
    static const auto info = record<Authorized>("Authorized", field("query", &Authorized::query));
    return info;
}

std::string serialize_upload_answer(Uploaded uploaded);
std::string write_push_live_answer(Pushed pushed);
std::string write_attach_answer(Attached attached);
std::string write_sign_in_answer(SignedIn signed_in);
std::string write_authorize_answer(Authorized authorized);

// Writes the member "answer" of a `Pushed` part-way through its members: {"kind":…,"at":…}, or null
// when there is none (`write_push_live_answer` calls it only when there is one, leaving the key out
// otherwise).
void write_answer_field(json::ObjectWriter& object, const std::optional<RemoteAnswer>& answer);

}  // namespace mivo::records
