#pragma once

#include <openssl/types.h>

#include <condition_variable>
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
// against 0.7 ms for the arithmetic. This signer works with OpenSSL's big-number code directly:
// the private operation with CRT, whose two half-size powers run in constant time as in OpenSSL's
// RSA code, but side by side on two threads rather than one after the other; the input blinded
// here with a random factor from getrandom(), the same source OpenSSL seeds its generator from.
// Each signature is checked with the public key before it is returned, so a faulty computation
// never leaves the process.
class TokenSigner {
public:
    // Raises ADBKeyError::signFailed when the key is no RSA key with its CRT values.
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
    // is being made and the signature then waits only for the RSA operation. A signature asked
    // for meanwhile waits for this factor instead of making a second one. Each factor serves one
    // signature. Raises ADBKeyError::signFailed when no factor can be made.
    void prepare();

private:
    struct Blinding;
    struct Key;

    std::unique_ptr<Blinding> makeBlinding() const;
    std::unique_ptr<Blinding> takeBlinding();

    std::unique_ptr<Key> key_;
    std::mutex mutex_;
    std::condition_variable preparedChanged_;
    std::unique_ptr<Blinding> prepared_;
    int preparing_ = 0;  // prepare() calls under way
};

// An RSA key from its PKCS#1 RSAPrivateKey DER bytes, or null. The plain DER reader is used: the
// generic decoder framework costs more than a millisecond on first use, which every short command
// would pay.
EVP_PKEY* readRSAPrivateKey(std::span<const uint8_t> der);

}  // namespace kestro::keys
