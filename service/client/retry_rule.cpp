#include "service/client/retry_rule.hpp"

#include <chrono>

#include "service/client/net_errors.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {

Result<Answered> send_with_retries(const http::Client& client, Clock& clock, const RequestMaker& make,
                                   std::uint32_t attempts) {
    std::string last;
    for (std::uint32_t n = 1; n <= attempts; ++n) {
        if (n >= 2) clock.sleep_for(std::chrono::seconds(n < 63 ? (std::int64_t{1} << n) : (std::int64_t{1} << 62)));
        const http::Request request = make();
        auto response = client.send(request);
        if (!response) {
            last = "upload failed: " + told_net_error("upload", response.error());
            continue;
        }
        // A success whose body did not arrive whole within the client's bounds (a length beyond
        // them, an endless or broken-off body) is no answer the service stands by: the upload is not
        // known to have arrived, so it fails as a transport failure does and is tried again.
        if (response->body_failure && response->status >= 200 && response->status <= 299) {
            last = "upload failed: the answer did not arrive whole: " + told_net_error("upload", *response->body_failure);
            continue;
        }
        Answered answered{response->status, response->body_text()};
        if (!answered.ok()) log_failed_answer("upload", request, answered.status, answered.body);
        if (answered.status >= 500 && answered.status <= 599) {
            last = server_error_text(answered.status, answered.body);
            continue;
        }
        return answered;
    }
    return fail(last + " (after " + std::to_string(attempts) + " attempts)");
}

}  // namespace mivo::service
