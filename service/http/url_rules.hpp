// Which service addresses may be used, and how ids are placed in their paths.
#pragma once
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::http {

// A service address must be https, or http only to this computer (127.0.0.0/8, ::1 or
// "localhost"). Anything else, or a text that is not an absolute URL, fails with a
// sentence that names only the address's scheme and host.
Status check_service_url(std::string_view url);

// A service's base address, which paths are put after: what check_service_url takes, without a
// query or a fragment (a "?" or "#" anywhere), since a path put after either would end up inside
// it. A base that holds one fails with a sentence that names only its scheme and host.
Status check_service_base(std::string_view base);

// True for a host written as a loopback address: 127.x.x.x, [::1] (or ::1), an
// IPv4-mapped 127.x.x.x, or "localhost".
bool is_loopback_host(std::string_view host);

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" becomes "%" and two upper-case
// hex digits ("a b/é" gives "a%20b%2F%C3%A9"). Also the encoding of an id placed in a
// service path as one segment: no "/", "?" or "#" survives it.
std::string percent_encode_component(std::string_view text);

// What a log line may say of a request's address: its scheme, host, port and path, without the
// user, the query or the fragment. A text that is not a URL is cut at its first "?" or "#".
std::string address_for_log(std::string_view url);

// The text with the query (and fragment) of every URL in it left out, from its "?" up to the next
// blank, ")", quote or line end: what a log line may say of an address.
std::string without_queries(std::string text);

}  // namespace mivo::http
