/*
 * Turns the public key text of an ADB client into an OpenSSL RSA key and checks signatures over
 * authentication tokens with it. Text goes through fromText(), which decodes the Base64, to
 * fromBlob(), which takes the fixed binary layout apart and builds the key that verifies() later
 * uses. Malformed input gives an empty result, while makeAuthToken() throws when no random bytes
 * can be had. The remaining helpers turn bytes into hexadecimal for showing keys.
 */
#include "tvbox/auth.h"

#include "platform/base64.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace kestro::tvbox {

namespace {

// Reads a little-endian word without a bounds check: the caller must know that at + 4 bytes exist.
uint32_t wordAt(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

std::optional<AndroidPublicKey> AndroidPublicKey::fromBlob(std::span<const uint8_t> blob) {
    // The size is tested first because wordAt() does not check it. The layout is a word count (64
    // words of 32 bits make 2048 bits), a word that is ignored here, the modulus at 8 to 263, 256
    // bytes that are skipped, and the exponent at 520 to 523.
    if (blob.size() != kAndroidKeyBlobSize || wordAt(blob, 0) != 64) return std::nullopt;
    // The modulus is 64 little-endian words, least significant first: one little-endian number.
    Bignum n(BN_lebin2bn(blob.data() + 8, 256, nullptr));
    Bignum e(BN_new());
    uint32_t exponent = wordAt(blob, 520);
    if (!n || !e || exponent < 3 || !BN_set_word(e.get(), exponent) || !BN_is_odd(n.get())) return std::nullopt;

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The builder only refers to the two numbers until OSSL_PARAM_BLD_to_param() has run, so n and
    // e must live at least that long.
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        return std::nullopt;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                    OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !key) {
        return std::nullopt;
    }
    AndroidPublicKey result;
    // Copies of the object share this one OpenSSL key, which is freed with the last of them.
    result.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    // Encoded anew from the blob, so base64() depends on the key alone and not on the comment
    // after it; Box compares keys by it.
    result.base64_ = platform::base64Encode(blob);
    return result;
}

std::optional<AndroidPublicKey> AndroidPublicKey::fromText(std::string_view text) {
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto space = text.find(' ');
    // Without a space, find() gives npos and substr() takes the whole text.
    auto encoded = text.substr(0, space);
    auto blob = platform::base64Decode(encoded);
    if (!blob) return std::nullopt;
    return fromBlob(*blob);
}

bool AndroidPublicKey::verifies(std::span<const uint8_t> token, std::span<const uint8_t> signature) const {
    // A default-constructed object has no key and verifies nothing. The token must be 20 bytes
    // because it stands in for a SHA-1 digest.
    if (!key_ || token.size() != kAuthTokenSize || signature.empty()) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // With the SHA-1 message digest set, the token is taken as the digest itself and wrapped in a
    // SHA-1 DigestInfo, which is what ADB clients sign.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), token.data(), token.size()) == 1;
}

std::array<uint8_t, kAuthTokenSize> makeAuthToken() {
    std::array<uint8_t, kAuthTokenSize> token{};
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
        throw std::runtime_error("no random bytes for an authentication token");
    }
    return token;
}

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string keyFingerprint(std::string_view publicKeyText) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The text is hashed as given, so a different comment or a trailing line break changes the
    // fingerprint. A failed digest gives an empty string, otherwise the result has eight digits.
    if (EVP_Digest(publicKeyText.data(), publicKeyText.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return toHex(std::span<const uint8_t>(digest, 4));
}

}  // namespace kestro::tvbox
