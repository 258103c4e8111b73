// The RSA structure and its calls are deprecated in OpenSSL 3 in favour of the provider interface,
// whose first-use cost is what this file exists to avoid (see token_signer.h).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/token_signer.h"

#include "keys/key_manager.h"
#include "keys/openssl_support.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kestro::keys {
namespace {

using Number = openssl::Handle<BIGNUM, BN_free>;
using NumberContext = openssl::Handle<BN_CTX, BN_CTX_free>;

constexpr size_t kDigestSize = 20;
// The DER DigestInfo header of a SHA-1 digest, which PKCS#1 v1.5 puts in front of the digest.
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

[[noreturn]] void fail() {
    int32_t code = openssl::lastErrorCode();
    ERR_clear_error();
    throw ADBKeyError::signFailed(code);
}

bool fillRandom(std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TokenSigner::TokenSigner(EVP_PKEY* key) {
    const RSA* rsa = key != nullptr ? EVP_PKEY_get0_RSA(key) : nullptr;
    // A copy of its own: blinding is switched off on it because sign() blinds, and the key that
    // others use keeps OpenSSL's own.
    rsa_ = rsa != nullptr ? RSAPrivateKey_dup(rsa) : nullptr;
    modulusForm_ = BN_MONT_CTX_new();
    NumberContext context(BN_CTX_new());
    if (rsa_ == nullptr || modulusForm_ == nullptr || !context ||
        BN_MONT_CTX_set(modulusForm_, RSA_get0_n(rsa_), context.get()) != 1) {
        RSA_free(rsa_);
        BN_MONT_CTX_free(modulusForm_);
        fail();
    }
    RSA_set_flags(rsa_, RSA_FLAG_NO_BLINDING);
}

TokenSigner::~TokenSigner() {
    RSA_free(rsa_);
    BN_MONT_CTX_free(modulusForm_);
}

// The factor r of one signature as the two numbers the signature uses: rᵉ, which blinds the block,
// and r⁻¹, which takes r out of the result.
struct TokenSigner::Blinding {
    Number raised{BN_new()};
    Number inverse{BN_new()};
};

std::unique_ptr<TokenSigner::Blinding> TokenSigner::makeBlinding() const {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa_, &n, &e, nullptr);
    NumberContext context(BN_CTX_new());
    auto blinding = std::make_unique<Blinding>();
    Number r(BN_new());
    if (!context || !r || !blinding->raised || !blinding->inverse) fail();
    std::vector<uint8_t> random(static_cast<size_t>(BN_num_bytes(n)));
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!fillRandom(random)) fail();
        bool ok = BN_bin2bn(random.data(), static_cast<int>(random.size()), r.get()) != nullptr &&
                  BN_mod(r.get(), r.get(), n, context.get()) == 1 && !BN_is_zero(r.get()) &&
                  BN_mod_inverse(blinding->inverse.get(), r.get(), n, context.get()) != nullptr &&
                  BN_mod_exp_mont(blinding->raised.get(), r.get(), e, n, context.get(), modulusForm_) == 1;
        // A factor without an inverse is simply drawn again.
        ERR_clear_error();
        if (ok) return blinding;
    }
    fail();
}

void TokenSigner::prepare() {
    std::unique_ptr<Blinding> blinding = makeBlinding();
    std::lock_guard lock(mutex_);
    prepared_ = std::move(blinding);
}

std::vector<uint8_t> TokenSigner::sign(std::span<const uint8_t> token) {
    const size_t size = static_cast<size_t>(RSA_size(rsa_));
    if (token.size() != kDigestSize || size < 11 + sizeof kSha1DigestInfo + kDigestSize) fail();

    // 00 01 FF…FF 00, the DigestInfo header, the digest: the block that the signature raises to d.
    std::vector<uint8_t> block(size, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t header = size - kDigestSize - sizeof kSha1DigestInfo;
    block[header - 1] = 0x00;
    std::memcpy(&block[header], kSha1DigestInfo, sizeof kSha1DigestInfo);
    std::memcpy(&block[size - kDigestSize], token.data(), kDigestSize);

    // Blinding: the private operation sees m·rᵉ for a fresh random r, never m itself, so its timing
    // tells nothing about the key; multiplying the result by r⁻¹ gives mᵈ.
    std::unique_ptr<Blinding> blinding;
    {
        std::lock_guard lock(mutex_);
        blinding = std::move(prepared_);
    }
    if (!blinding) blinding = makeBlinding();

    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa_, &n, &e, nullptr);
    NumberContext context(BN_CTX_new());
    Number m(BN_new()), blinded(BN_new()), s(BN_new()), check(BN_new());
    if (!context || !m || !blinded || !s || !check) fail();
    std::vector<uint8_t> in(size), out(size);
    bool ok = BN_bin2bn(block.data(), static_cast<int>(size), m.get()) != nullptr &&
              BN_mod_mul(blinded.get(), blinding->raised.get(), m.get(), n, context.get()) == 1 &&
              BN_bn2binpad(blinded.get(), in.data(), static_cast<int>(size)) == static_cast<int>(size) &&
              RSA_private_encrypt(static_cast<int>(size), in.data(), out.data(), rsa_, RSA_NO_PADDING) ==
                  static_cast<int>(size) &&
              BN_bin2bn(out.data(), static_cast<int>(size), s.get()) != nullptr &&
              BN_mod_mul(s.get(), s.get(), blinding->inverse.get(), n, context.get()) == 1 &&
              BN_mod_exp_mont(check.get(), s.get(), e, n, context.get(), modulusForm_) == 1 &&
              BN_cmp(check.get(), m.get()) == 0;
    std::vector<uint8_t> signature(size);
    ok = ok && BN_bn2binpad(s.get(), signature.data(), static_cast<int>(size)) == static_cast<int>(size);
    if (!ok) fail();
    return signature;
}

EVP_PKEY* readRSAPrivateKey(std::span<const uint8_t> der) {
    const unsigned char* data = der.data();
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &data, static_cast<long>(der.size()));
    if (rsa == nullptr) return nullptr;
    EVP_PKEY* key = EVP_PKEY_new();
    if (key == nullptr || EVP_PKEY_assign(key, EVP_PKEY_RSA, rsa) != 1) {
        EVP_PKEY_free(key);
        RSA_free(rsa);
        return nullptr;
    }
    return key;
}

}  // namespace kestro::keys
