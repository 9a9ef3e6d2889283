/*
 * Gives up a live recording: drops its id from the process-wide live list, then sends a DELETE to
 * the recording's chunks address and turns the answer into a Status.
 */
#include "service/client/live_commands.hpp"
#include "service/client/live_list.hpp"
#include "service/client/net_errors.hpp"
#include "service/client/retry_rule.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {

Status abandon_live(const ServiceEnv& env, const records::LiveRequest& request) {
    // This goes first, so the id is off the list even when the address is refused or the DELETE
    // fails.
    forget_live_recording(request.recording_id);
    const std::string base = trim_base(request.api_base);
    if (auto ok = check_base(base, "upload failed: "); !ok) return ok;
    auto client = http::Client::make(env.client);
    if (!client) return fail("upload failed: " + told_net_error("upload", client.error()));

    const std::string url = chunks_url(base, request.recording_id);
    const std::string authorization = "Bearer " + request.token.value;
    const std::string lang = lang_value(request.lang);
    auto answered = send_with_retries(
        *client, *env.clock,
        [&] { return http::Request{"DELETE", url, {{"authorization", authorization}, {"x-mivo-lang", lang}}, {}}; }, 3);
    if (!answered) return fail(answered.error());
    // 404 and 410 mean there is nothing left to delete, which is the wanted end, so giving up the
    // same recording twice succeeds.
    if (answered->ok() || answered->status == 404 || answered->status == 410) return {};
    return fail(upload_http_error(answered->status, answered->body).text);
}

}  // namespace mivo::service
