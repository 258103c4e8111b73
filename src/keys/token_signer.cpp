// The RSA structure and its calls are deprecated in OpenSSL 3 in favour of the provider interface,
// whose first-use cost is what this file exists to avoid (see token_signer.h).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/token_signer.h"

#include "keys/key_manager.h"
#include "keys/openssl_support.h"
#include "platform/thread_beside.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace kestro::keys {
namespace {

using Number = openssl::Handle<BIGNUM, BN_free>;
using NumberContext = openssl::Handle<BN_CTX, BN_CTX_free>;
using MontgomeryForm = openssl::Handle<BN_MONT_CTX, BN_MONT_CTX_free>;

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

// The client key's numbers as the signature uses them. The secret ones are copies marked for
// OpenSSL's constant-time code paths, as its RSA code marks them.
struct TokenSigner::Key {
    Number n, e;
    Number p, q, dP, dQ, qInverse;
    // Montgomery forms, made once with the signer instead of at every power: of the modulus, for
    // the public-exponent powers of blinding and of the check, and of each prime.
    MontgomeryForm nForm, pForm, qForm;

    // cᵈ mod n for c < n by CRT: the powers modulo p and modulo q, each on its own thread, joined
    // by Garner's formula s = s_q + q·((s_p − s_q)·q⁻¹ mod p).
    bool privatePower(BIGNUM* s, const BIGNUM* c) const;
};

namespace {

Number secretCopy(const BIGNUM* value) {
    Number copy(value != nullptr ? BN_dup(value) : nullptr);
    if (copy) BN_set_flags(copy.get(), BN_FLG_CONSTTIME);
    return copy;
}

MontgomeryForm montgomeryForm(const BIGNUM* modulus) {
    MontgomeryForm form(BN_MONT_CTX_new());
    NumberContext context(BN_CTX_new());
    if (!form || !context || BN_MONT_CTX_set(form.get(), modulus, context.get()) != 1) return nullptr;
    return form;
}

// cᵈ mod prime, for the exponent d mod (prime − 1): one half of the private operation. c is first
// reduced modulo the prime, in constant time like the power itself.
bool halfPower(BIGNUM* result, const BIGNUM* c, const BIGNUM* prime, const BIGNUM* exponent, BN_MONT_CTX* form) {
    NumberContext context(BN_CTX_new());
    Number input(BN_new()), reduced(BN_new());
    if (!context || !input || !reduced) return false;
    BN_with_flags(input.get(), c, BN_FLG_CONSTTIME);
    return BN_mod(reduced.get(), input.get(), prime, context.get()) == 1 &&
           BN_mod_exp_mont_consttime(result, reduced.get(), exponent, prime, context.get(), form) == 1;
}

}  // namespace

TokenSigner::TokenSigner(EVP_PKEY* key) : key_(std::make_unique<Key>()) {
    const RSA* rsa = key != nullptr ? EVP_PKEY_get0_RSA(key) : nullptr;
    if (rsa == nullptr) fail();
    const BIGNUM *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr;
    const BIGNUM *dP = nullptr, *dQ = nullptr, *qInverse = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dP, &dQ, &qInverse);
    Key& k = *key_;
    k.n.reset(n != nullptr ? BN_dup(n) : nullptr);
    k.e.reset(e != nullptr ? BN_dup(e) : nullptr);
    k.p = secretCopy(p);
    k.q = secretCopy(q);
    k.dP = secretCopy(dP);
    k.dQ = secretCopy(dQ);
    k.qInverse = secretCopy(qInverse);
    if (!k.n || !k.e || !k.p || !k.q || !k.dP || !k.dQ || !k.qInverse) fail();
    k.nForm = montgomeryForm(k.n.get());
    k.pForm = montgomeryForm(k.p.get());
    k.qForm = montgomeryForm(k.q.get());
    if (!k.nForm || !k.pForm || !k.qForm) fail();
}

TokenSigner::~TokenSigner() = default;

bool TokenSigner::Key::privatePower(BIGNUM* s, const BIGNUM* c) const {
    Number sP(BN_new()), sQ(BN_new());
    if (!sP || !sQ) return false;
    bool qDone = false;
    auto powerModQ = [&] { qDone = halfPower(sQ.get(), c, q.get(), dQ.get(), qForm.get()); };
    std::thread beside;
    try {
        beside = platform::startBeside(powerModQ);
    } catch (const std::system_error&) {
        powerModQ();  // no thread to be had: one after the other
    }
    const bool pDone = halfPower(sP.get(), c, p.get(), dP.get(), pForm.get());
    if (beside.joinable()) beside.join();
    if (!pDone || !qDone) return false;

    // Each step as in OpenSSL's RSA code: the difference made non-negative by adding p, its
    // product with q⁻¹ reduced in constant time, then made non-negative once more (when p < q,
    // one p may not have been enough).
    NumberContext context(BN_CTX_new());
    Number h(BN_new()), product(BN_new()), productInput(BN_new());
    if (!context || !h || !product || !productInput) return false;
    if (BN_sub(h.get(), sP.get(), sQ.get()) != 1) return false;
    if (BN_is_negative(h.get()) && BN_add(h.get(), h.get(), p.get()) != 1) return false;
    if (BN_mul(product.get(), h.get(), qInverse.get(), context.get()) != 1) return false;
    BN_with_flags(productInput.get(), product.get(), BN_FLG_CONSTTIME);
    if (BN_mod(h.get(), productInput.get(), p.get(), context.get()) != 1) return false;
    if (BN_is_negative(h.get()) && BN_add(h.get(), h.get(), p.get()) != 1) return false;
    return BN_mul(product.get(), h.get(), q.get(), context.get()) == 1 &&
           BN_add(s, product.get(), sQ.get()) == 1;
}

// The factor r of one signature as the two numbers the signature uses: rᵉ, which blinds the block,
// and r⁻¹, which takes r out of the result.
struct TokenSigner::Blinding {
    Number raised{BN_new()};
    Number inverse{BN_new()};
};

std::unique_ptr<TokenSigner::Blinding> TokenSigner::makeBlinding() const {
    const BIGNUM* n = key_->n.get();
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
                  BN_mod_exp_mont(blinding->raised.get(), r.get(), key_->e.get(), n, context.get(),
                                  key_->nForm.get()) == 1;
        // A factor without an inverse is simply drawn again.
        ERR_clear_error();
        if (ok) return blinding;
    }
    fail();
}

void TokenSigner::prepare() {
    {
        std::lock_guard lock(mutex_);
        ++preparing_;
    }
    std::unique_ptr<Blinding> blinding;
    std::exception_ptr failure;
    try {
        blinding = makeBlinding();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        if (blinding) prepared_ = std::move(blinding);
        --preparing_;
    }
    // A signature waiting for this factor takes it, or makes its own if there is none.
    preparedChanged_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<TokenSigner::Blinding> TokenSigner::takeBlinding() {
    std::unique_lock lock(mutex_);
    preparedChanged_.wait(lock, [this] { return prepared_ || preparing_ == 0; });
    if (prepared_) return std::move(prepared_);
    lock.unlock();
    return makeBlinding();
}

std::vector<uint8_t> TokenSigner::sign(std::span<const uint8_t> token) {
    const BIGNUM* n = key_->n.get();
    const size_t size = static_cast<size_t>(BN_num_bytes(n));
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
    std::unique_ptr<Blinding> blinding = takeBlinding();

    NumberContext context(BN_CTX_new());
    Number m(BN_new()), blinded(BN_new()), s(BN_new()), check(BN_new());
    if (!context || !m || !blinded || !s || !check) fail();
    bool ok = BN_bin2bn(block.data(), static_cast<int>(size), m.get()) != nullptr &&
              BN_mod_mul(blinded.get(), blinding->raised.get(), m.get(), n, context.get()) == 1 &&
              key_->privatePower(s.get(), blinded.get()) &&
              BN_mod_mul(s.get(), s.get(), blinding->inverse.get(), n, context.get()) == 1 &&
              BN_mod_exp_mont(check.get(), s.get(), key_->e.get(), n, context.get(), key_->nForm.get()) == 1 &&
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
