// The service's recording addresses and the two requests every road of a recording's upload may
// end with: one chunk of a streamed stretch, and the request that has the service put numbered
// pieces together. The recording id goes into every address as one percent-encoded segment.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "service/http/http_client.hpp"
#include "core/records/upload_requests.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

// "{base}/v1/recordings/{id}" with the id encoded as one path segment.
std::string recording_url(const std::string& base, const std::string& recording_id);
// "{recording_url}/audio/chunks".
std::string chunks_url(const std::string& base, const std::string& recording_id);

// PUT "{chunks}/{stream}/{chunk}" with authorization, x-mivo-lang and octet-stream content;
// a 2xx final answer is success, any other final status fails with upload_http_error's text.
Status upload_chunk_request(const http::Client& client, Clock& clock, const std::string& chunks, const std::string& authorization,
                            const std::optional<std::string>& lang, std::uint32_t stream, std::uint32_t chunk,
                            const http::Body& body, std::uint32_t attempts);

// POST "{base}/v1/recordings/{id}/audio/pieces?{query}" with {"count":n}; the body of a 2xx
// answer, "upload failed: the {} pieces are not all in place yet: {}" for a 409 that does not
// name another account, else upload_http_error's text. `not_in_place`, when given, is set when the
// service answered that 409.
Result<std::string> assemble_pieces(const http::Client& client, Clock& clock, const records::UploadRequest& request,
                                    const std::string& base, const std::string& authorization, const std::string& query,
                                    std::uint32_t count, bool* not_in_place = nullptr);

}  // namespace mivo::service
