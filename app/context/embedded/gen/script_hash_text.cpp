/*
 * Wraps a SHA-256 digest as a quoted content-security source and tells scripts by their suffix.
 */
#include "app/context/embedded/gen/script_hash_text.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace mivo::ui {

Result<std::string> csp_sha256(std::span<const std::uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != sizeof digest) {
        return fail("Could not compute a SHA-256 digest.");
    }
    // 32 digest bytes need 4 * (34 / 3) = 44 characters, plus one for the NUL that EVP_EncodeBlock
    // adds and n leaves out.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool is_script_key(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

}  // namespace mivo::ui
