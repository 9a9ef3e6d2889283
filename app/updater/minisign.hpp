// Verifies minisign signatures with libsodium: Ed25519 over the file ("Ed") or over its BLAKE2b-512
// hash ("ED"), the signature's key id equal to the public key's, and the global signature over the
// signature and its trusted comment.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key from the text of a minisign public-key file ("untrusted comment: ..." then the key line),
// or from that text encoded once more in base64 (the form the configuration carries), or from the
// key line alone.
Result<PublicKey> read_public_key(std::string_view text);

// Standard base64 (with padding); none on any other character.
Result<std::string> base64_decode(std::string_view text);

// Checks `signature` (the text of a .minisig file, or that text in base64) for `message`.
// On success answers the trusted comment.
Result<std::string> verify_minisign(std::span<const std::uint8_t> message, std::string_view signature,
                                    const PublicKey& key);

}  // namespace mivo::updater
