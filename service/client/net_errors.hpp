// The one line of plain English that a failed HTTP exchange turns into, and the line the log keeps
// of it. Callers put words of their own in front ("could not reach the server: ", "upload failed: ").
#pragma once
#include <string>
#include <string_view>

#include "service/http/http_client.hpp"
#include "service/http/http_error.hpp"

namespace mivo {

// What the page gets: the head word ("could not be built", "could not connect", "timed out" or
// "no answer"), then ": " and the error's sentence (the fault's own where the error has none), cut
// to 900 bytes plus "…", and every "HTTP " before a digit written "HTTP-". It names no address,
// query or word of the transport's own. At most 903 bytes of UTF-8. Never fails.
std::string describe_net_error(const http::Error& error);

// What the log gets: the head word, then ": " and each text of the error and its causes that the
// line does not already hold (each cut to 180 bytes plus "…"; the error's own text names its URL),
// the whole cut to 900 bytes plus "…", with the query of every URL in it left out.
std::string net_error_details(const http::Error& error);

// Logs the details under `topic` ("[mivo] … warning upload: the request failed: …") and gives the
// line for the page.
std::string told_net_error(std::string_view topic, const http::Error& error);

// Logs under `topic` a request the service answered with a status that is no success:
// "the request failed: PUT http://host/v1/recordings/x/audio answered HTTP 502 Bad Gateway: " and the
// answer's first words (cut to 180 bytes plus "…"; none, with no colon, when it has none), the
// address's path alone and no query of any URL in the words.
void log_failed_answer(std::string_view topic, const http::Request& request, std::uint16_t status,
                       std::string_view body);

}  // namespace mivo
