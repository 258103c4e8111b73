#pragma once

// A prototype for measuring only (kestro-key-steps --key lean): the client key of ADBKeyManager,
// signed with as little of OpenSSL 3 as a signature needs. On its first use in a process, OpenSSL
// 3 reads its configuration file, decodes the key through its decoder framework, and sets up its
// providers and a random generator for RSA blinding: several milliseconds that a short command
// pays before it can answer the box. This key skips all three:
//
//   - OpenSSL starts without its configuration file (nothing in it concerns one signature);
//   - the key file's PKCS#1 structure is read with the plain DER reader;
//   - the signature is RSA with CRT from OpenSSL's big-number code, blinded here with a random
//     number from getrandom() (m·rᵉ signed, then divided by r), and checked against the public
//     key before it is sent, so a faulty computation never leaves the process.
//
// The public-key text (needed only by a box that does not know the key yet) comes from
// ADBKeyManager. The signature is the same PKCS#1 v1.5 signature of a SHA-1 digest that
// ADBKeyManager::sign makes; `kestro-key-steps --key lean` shows the box accepting it.

#include "keys/client_key.h"

#include <filesystem>
#include <memory>

namespace kestro::bench {

class LeanKey final : public keys::ClientKey {
public:
    // Reads the key file; throws std::runtime_error when it cannot.
    explicit LeanKey(const std::filesystem::path& keyFile);
    ~LeanKey() override;

    std::vector<uint8_t> sign(std::span<const uint8_t> token) override;
    std::string publicKeyText() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestro::bench
