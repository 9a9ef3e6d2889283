// The texts and small routines that every upload road shares: the failure text of a refused
// request, the audio query, the header form of a file name, the test of an id that the service
// minted, and the trimming of the service's base address.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/upload_requests.hpp"

namespace mivo::service {

// How a request of an upload ended when the service refused it or it could not be made.
enum class FailureKind {
    Rejected,  // 4xx other than 409 and 413, a 409 naming another account, or a local read failure
    TooLarge,  // 413: the whole-file road switches to the multipart upload
    Conflict,  // 409 not naming another account: the multipart upload must start over
    Failed,    // anything else (5xx, transport failures, unreadable answers)
};

struct UploadFailure {
    FailureKind kind = FailureKind::Failed;
    std::string text;
};

// True when the 26 bytes "belongs to another account" occur in `body` (case matters).
bool mentions_other_account(std::string_view body);

// What an answer's body says, fit for a failure text: the text of its "error" member, else of its
// "message" member (or of the "message" of an "error" object) when the body is a JSON object that
// holds one, else the whole body; cleaned by service_words (no markup, no escapes, no control
// characters) and cut to `max_bytes`.
std::string answer_words(std::string_view body, std::size_t max_bytes);

// The status as its number and reason phrase, then the body's words (answer_words) cut to 300 bytes:
//   413                        TooLarge, "upload rejected: HTTP {}: {}"
//   409 naming another account Rejected, "upload rejected: HTTP {}: {}"
//   409 otherwise              Conflict, the body alone cut to 200 bytes
//   other 400-499              Rejected, "upload rejected: HTTP {}: {}"
//   300-399                    Failed,   "upload failed: HTTP {}" (the request's log line has its words)
//   anything else              Failed,   "upload failed: HTTP {}: {}"
UploadFailure upload_http_error(std::uint16_t status, std::string_view body);

// "upload failed: HTTP {}: {}" for a server error that is tried again.
std::string server_error_text(std::uint16_t status, std::string_view body);

// The shortest decimal that reads back as the same double, never with an exponent and without
// a decimal point for whole numbers (3600, 61.25, 0.0000001). Not-finite values give "0".
std::string plain_decimal(double value);

// interruptions=…[&durationSec=…][&wallClockSec=…]&client=… (client percent-encoded); no "?".
std::string audio_upload_query(const records::UploadRequest& request);

// Letters, digits and - _ . ! ~ * ' ( ) stay; every other byte becomes %XX (upper-case hex).
std::string encode_name_header(std::string_view name);

// The hyphenated text form of a UUID of any version, in either case: 36 bytes, "-" at 8, 13,
// 18 and 23, hexadecimal digits elsewhere.
bool is_minted_id(std::string_view id);

// The base address without its trailing "/" characters.
std::string trim_base(std::string_view api_base);

// Refuses a base address that is not https (or http to a loopback address) before anything is
// sent; the failure is `prefix` and the address rule's sentence.
Status check_base(std::string_view base, std::string_view prefix);

// The recording id as one path segment.
std::string id_segment(std::string_view id);

}  // namespace mivo::service
