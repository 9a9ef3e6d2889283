// The content-security hash of a script: "'sha256-" + standard base64 (with
// padding) of the SHA-256 digest of its bytes + "'", 53 characters.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::ui {

Result<std::string> csp_sha256(std::span<const std::uint8_t> bytes);

// Whether the file under `key` is a script that gets a hash ("*.js", "*.mjs").
bool is_script_key(std::string_view key);

}  // namespace mivo::ui
