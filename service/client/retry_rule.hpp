// The one retry rule of the upload requests: up to `attempts` tries, 4 s before the second and
// 8 s before the third (2^n seconds before attempt n), on the given clock. Transport failures
// and answers 500 to 599 are tried again, and so is a success (2xx) whose body did not arrive
// whole; any other answer is final and goes to the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "service/http/http_client.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

struct Answered {
    std::uint16_t status = 0;
    std::string body;  // read as UTF-8, ill-formed sequences replaced

    bool ok() const { return status >= 200 && status <= 299; }
};

// Makes one complete request; called afresh for every attempt.
using RequestMaker = std::function<http::Request()>;

// The first answer outside 500 to 599, or "{} (after {} attempts)" with the last failure:
// "upload failed: " and the network text, or "upload failed: HTTP {}: {}" with the cut body.
Result<Answered> send_with_retries(const http::Client& client, Clock& clock, const RequestMaker& make,
                                   std::uint32_t attempts);

// The "x-mivo-lang" value: the language, or empty.
inline std::string lang_value(const std::optional<std::string>& lang) { return lang.value_or(""); }

}  // namespace mivo::service
