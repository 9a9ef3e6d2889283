// The embedded files that both shells serve to their pages, found by a request's path.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mivo::shell {

// One embedded file as a shell serves it. `bytes` must stay valid for the life of the lookup.
struct Asset {
    std::span<const std::uint8_t> bytes;
    std::string mime;      // content type; application/octet-stream when empty
    bool brotli = false;   // bytes are one Brotli stream
};
// Finds the file of a request path ("/index.html", "/assets/x.js"); nothing when there is none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

}  // namespace mivo::shell
