// Whether a page's address comes from an origin: its scheme and authority, parsed, equal the origin
// exactly and a path follows. A prefix test would let "<origin>.elsewhere.example" through.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mivo::shell {

// "scheme://authority" of an absolute address, the scheme lowered; none when the address has no
// authority or names a user ("user@host").
std::optional<std::string> origin_of(std::string_view uri);
bool page_from_origin(std::string_view uri, std::string_view origin);

}  // namespace mivo::shell
