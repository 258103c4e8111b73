/*
 * Hashes bytes with MD5 and writes the digest as colon-separated hex; for a public-key text, the
 * first word is cut out and decoded, and its bytes take the same path.
 */
#include "keys/md5_fingerprint.h"

#include "platform/base64.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kestro::keys {

std::string md5Fingerprint(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestSize, EVP_md5(), nullptr) != 1) {
        ERR_clear_error();
        // MD5 is part of every OpenSSL build's default provider; a build without it is broken.
        throw std::runtime_error("MD5 is not available");
    }
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters per byte reserve 48 for a 16-byte digest, one more than the 47 written,
    // because the first pair has no colon.
    text.reserve(digestSize * 3);
    for (unsigned int i = 0; i < digestSize; ++i) {
        if (i > 0) text += ':';
        text += kHexDigits[digest[i] >> 4];
        text += kHexDigits[digest[i] & 0x0F];
    }
    return text;
}

std::optional<std::string> publicKeyMD5Fingerprint(std::string_view publicKeyText) {
    // Without a separator, find_first_of gives npos and substr keeps the whole text.
    const std::string_view key = publicKeyText.substr(0, publicKeyText.find_first_of(" \t\n"));
    auto decoded = platform::base64Decode(key);
    if (!decoded || decoded->empty()) return std::nullopt;
    return md5Fingerprint(*decoded);
}

}  // namespace kestro::keys
