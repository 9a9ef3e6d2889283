/*
 * Builds the service's recording addresses and sends two of the requests made on them: one chunk,
 * and the order to join numbered pieces. Both go through send_with_retries, which gives back a
 * final answer or the last failure, and both pass on a refusal as text alone. The addresses build
 * on each other, so the recording id is encoded in recording_url and nowhere else here.
 */
#include "service/client/service_requests.hpp"

#include "service/client/retry_rule.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {

std::string recording_url(const std::string& base, const std::string& recording_id) {
    return base + "/v1/recordings/" + id_segment(recording_id);
}

std::string chunks_url(const std::string& base, const std::string& recording_id) {
    return recording_url(base, recording_id) + "/audio/chunks";
}

Status upload_chunk_request(const http::Client& client, Clock& clock, const std::string& chunks, const std::string& authorization,
                            const std::optional<std::string>& lang, std::uint32_t stream, std::uint32_t chunk,
                            const http::Body& body, std::uint32_t attempts) {
    // `chunks` is an address as chunks_url gives it: stream 2, chunk 5 goes to its "/2/5".
    const std::string url = chunks + "/" + std::to_string(stream) + "/" + std::to_string(chunk);
    auto answered = send_with_retries(
        client, clock,
        [&] {
            return http::Request{"PUT",
                                 url,
                                 {{"authorization", authorization},
                                  {"x-mivo-lang", lang_value(lang)},
                                  {"content-type", "application/octet-stream"}},
                                 body};
        },
        attempts);
    if (!answered) return fail(answered.error());
    if (answered->ok()) return {};
    return fail(upload_http_error(answered->status, answered->body).text);
}

Result<std::string> assemble_pieces(const http::Client& client, Clock& clock, const records::UploadRequest& request,
                                    const std::string& base, const std::string& authorization, const std::string& query,
                                    std::uint32_t count, bool* not_in_place) {
    // The "?" is written here, so `query` must come without one.
    const std::string url = recording_url(base, request.recording_id) + "/audio/pieces?" + query;
    const std::string body = "{\"count\":" + std::to_string(count) + "}";
    auto answered = send_with_retries(
        client, clock,
        [&] {
            return http::Request{"POST",
                                 url,
                                 {{"authorization", authorization},
                                  {"x-mivo-lang", lang_value(request.lang)},
                                  {"x-mivo-knows", "401,404,410,413,422"},
                                  {"content-type", "application/json"}},
                                 body};
        },
        3);
    if (!answered) return fail(answered.error());
    if (answered->ok()) return std::move(answered->body);
    // send_with_retries treats a 409 as final, so asking again later is left to the caller. A 409
    // that names another account is not about missing pieces and falls through to the general
    // error text.
    if (answered->status == 409 && !mentions_other_account(answered->body)) {
        // Set to true here and never to false, so a caller that reads the flag must clear it
        // before the call.
        if (not_in_place) *not_in_place = true;
        return fail("upload failed: the " + std::to_string(count) + " pieces are not all in place yet: " +
                    answer_words(answered->body, 300));
    }
    return fail(upload_http_error(answered->status, answered->body).text);
}

}  // namespace mivo::service
