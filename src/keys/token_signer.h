#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kestro::keys {

// Signs a device's authentication tokens with the plain RSA form of the client key.
//
// A command that presses one key signs once and exits, so what OpenSSL 3 sets up on its first
// signature is most of what the signature costs: the provider's algorithm lookup, the key copied
// into the provider, and a seeded random generator for blinding, a few milliseconds together
// against 0.7 ms for the arithmetic. This signer goes to OpenSSL's RSA code directly: the private
// operation with CRT in constant time, blinded here with a random factor from getrandom(), the
// same source OpenSSL seeds its generator from. Each signature is checked with the public key
// before it is returned, so a faulty computation never leaves the process.
class TokenSigner {
public:
    // Raises ADBKeyError::signFailed when the key is no RSA key.
    explicit TokenSigner(EVP_PKEY* key);
    ~TokenSigner();
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    // The RSASSA-PKCS1-v1_5 signature of a token taken as a SHA-1 digest. Raises
    // ADBKeyError::signFailed when the token is not 20 bytes or the computation fails. Safe to call
    // from several threads at once.
    std::vector<uint8_t> sign(std::span<const uint8_t> token);

    // Draws the random blinding factor of the next signature and computes what goes with it (its
    // inverse, the slowest part of blinding), so that a command can do this while its connection
    // is being made and the signature then waits only for the RSA operation. Each factor serves
    // one signature. Raises ADBKeyError::signFailed when no factor can be made.
    void prepare();

private:
    struct Blinding;

    std::unique_ptr<Blinding> makeBlinding() const;

    RSA* rsa_;
    // Montgomery form of the modulus, for the public-exponent powers of blinding and of the check;
    // made once with the signer instead of at every power.
    BN_MONT_CTX* modulusForm_;
    std::mutex mutex_;
    std::unique_ptr<Blinding> prepared_;
};

// An RSA key from its PKCS#1 RSAPrivateKey DER bytes, or null. The plain DER reader is used: the
// generic decoder framework costs more than a millisecond on first use, which every short command
// would pay.
EVP_PKEY* readRSAPrivateKey(std::span<const uint8_t> der);

}  // namespace kestro::keys
