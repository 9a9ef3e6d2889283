/*
 * Checks an update package against a minisign signature and a public key, and gives back the
 * signature's trusted comment. Key and signature may each arrive as minisign text or as that text
 * wrapped once more in base64; both are unwrapped, split into lines and decoded into fixed binary
 * layouts. The package signature is verified first, then the second signature that covers the
 * comment.
 */
#include "app/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace mivo::updater {
namespace {

// The static runs sodium_init once, even with several threads calling; it returns 1 when the
// library was already started, which counts as ready.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Returns trimmed, non-blank lines as views into the text, so the caller must keep that text
// alive.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!trim(line).empty()) out.push_back(trim(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The text itself when it already is a minisign file, else its base64 decoding.
Result<std::string> minisign_text(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with("untrusted comment:")) return std::string(t);
    auto decoded = base64_decode(t);
    if (!decoded) return fail(decoded.error());
    return *decoded;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    std::string s;
    // Line breaks are taken out first because the decoder is given no characters to ignore and
    // would stop at one.
    for (char c : text)
        if (c != '\n' && c != '\r') s.push_back(c);
    if (!ensure_sodium()) return fail("the signature library would not start");
    // Roomy enough for any input: 56 characters give a 45-byte buffer for 42 decoded bytes.
    std::vector<unsigned char> out(s.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder reports success even when it stops at a foreign character,
    // so the end has to be compared as well.
    if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != s.data() + s.size())
        return fail("the text is not base64");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

Result<PublicKey> read_public_key(std::string_view text) {
    std::string_view line = trim(text);
    std::string file;
    // A bare key is 42 bytes, which is exactly 56 base64 characters; any other length without the
    // comment line is taken for a wrapped key file.
    if (!line.starts_with("untrusted comment:") && line.size() != 56) {
        auto decoded = base64_decode(line);
        if (!decoded) return fail("the update key is not a minisign public key");
        file = *decoded;
        // The view now points into file, which is declared outside this block to outlive it.
        line = file;
    }
    auto lines = lines_of(line);
    if (lines.empty()) return fail("the update key is not a minisign public key");
    std::string_view key_line = lines.back();
    if (lines.size() == 2 && !lines[0].starts_with("untrusted comment:"))
        return fail("the update key is not a minisign public key");
    auto raw = base64_decode(key_line);
    // The layout is 2 bytes of algorithm, 8 of key id and 32 of key: 42 in all.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the update key is not a minisign public key");
    PublicKey k;
    std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), k.key.begin());
    return k;
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> message, std::string_view signature,
                                    const PublicKey& key) {
    if (!ensure_sodium()) return fail("the signature library would not start");
    auto text = minisign_text(signature);
    if (!text) return fail("the update's signature is not a minisign signature");
    auto lines = lines_of(*text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return fail("the update's signature is not a minisign signature");
    auto sig = base64_decode(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!sig || sig->size() != 74) return fail("the update's signature is not a minisign signature");
    bool prehashed;
    if (sig->compare(0, 2, "Ed") == 0)
        prehashed = false;
    else if (sig->compare(0, 2, "ED") == 0)
        prehashed = true;
    else
        return fail("the update's signature uses an unknown algorithm");
    // Compared before any verification so that a different key gets its own message instead of a
    // plain mismatch.
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
        return fail("the update was signed with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int bad;
    // "ED" signs the 64-byte BLAKE2b hash of the package, "Ed" the package bytes themselves; using
    // the wrong form makes a good signature fail.
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, message.data(), message.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, message.data(), message.size(), key.key.data());
    }
    if (bad != 0) return fail("the update's signature does not match the package");
    std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("the update's signature is not a minisign signature");
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, which ties the comment to this package: a 20-byte comment gives 84 bytes to verify.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("the update's trusted comment does not match its signature");
    // Reached only once both signatures hold, so a caller never receives an unverified comment.
    return std::string(comment);
}

}  // namespace mivo::updater
