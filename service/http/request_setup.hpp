// Setting up one request on a transport handle, the seam of Client::send: what refuses a request
// before any connection is made (its address, method and headers), its body's source (bytes in
// memory, or a range of a file opened and measured now), its header lines, and the handle's options
// (no redirects, TLS that verifies, one fresh connection per request, the time limits, the
// callbacks on the Transfer, the method and its body).
#pragma once
#include <curl/curl.h>

#include <expected>
#include <optional>

#include "service/http/http_client.hpp"
#include "service/http/transfer.hpp"

namespace mivo::http {

// The request's own fault, before anything is sent; none when it may go.
std::optional<Error> refusal(const Request& request);

// The file a FileRange body is read from, closed with the request.
struct BodyFile {
    int fd = -1;
    BodyFile() = default;
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile();
};

// Points the transfer at the request's body: its bytes, or the range of the file, which is opened
// into `file` and must lie within it. The failure says why the file cannot be sent.
std::expected<void, Error> open_body(const Request& request, Transfer& t, BodyFile& file);

// The header lines handed to the transport: the request's own, in order, and the transport's
// defaults it must not add ("Expect:", and a body-less POST's "Content-Type:").
struct HeaderLines {
    curl_slist* list = nullptr;
    HeaderLines() = default;
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;
    ~HeaderLines();
};
// False when memory ran out on the way.
bool fill_header_lines(const Request& request, HeaderLines& lines);

// Sets every option of the handle for this request; `errbuf` (CURL_ERROR_SIZE) gets the transport's
// words of a failure.
void set_up(CURL* h, const ClientConfig& cfg, const Request& request, Transfer& t, const HeaderLines& lines,
            char* errbuf);

}  // namespace mivo::http
