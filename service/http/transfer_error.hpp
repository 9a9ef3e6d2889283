// A failed transfer as the structured error: a failure of this side first (canceled, a body that
// could not be read, an answer past the size limit, a caller's function that failed), else the
// transport's code sorted into a fault and a kind, with a sentence where one says more, and the
// transport's, the handle's and the system's words as the causes.
#pragma once
#include <curl/curl.h>

#include <string>

#include "service/http/http_error.hpp"
#include "service/http/transfer.hpp"

namespace mivo::http {

// `https`: the request went over TLS (its time-out counts as connected only after the handshake).
Error transfer_error(CURL* h, CURLcode code, const Transfer& t, const std::string& url, const char* errbuf,
                     bool https);

}  // namespace mivo::http
