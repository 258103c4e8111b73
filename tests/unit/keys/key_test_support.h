#pragma once

// Helpers that the key tests use to look at keys and files with OpenSSL directly, so that a check
// never relies on the code it checks.

#include "keys/key_manager.h"

#include "../../support/temp_dir.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::keys::testsupport {

using Bytes = std::vector<uint8_t>;
using Key = ADBKeyManager::Key;

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class TempDir : public kestro::testing::TempDir {
public:
    TempDir() : kestro::testing::TempDir("kestro-keys") {}
};

inline std::optional<Bytes> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const Bytes& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    // As a key file must be: readable by its owner alone.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline mode_t permissions(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Encodes a key in one of OpenSSL's DER structures ("type-specific" is PKCS#1 for RSA).
inline Bytes encodeDER(const Key& key, int selection, const char* structure) {
    OSSL_ENCODER_CTX* context = OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "DER", structure, nullptr);
    unsigned char* data = nullptr;
    size_t size = 0;
    bool ok = context != nullptr && OSSL_ENCODER_to_data(context, &data, &size) == 1;
    OSSL_ENCODER_CTX_free(context);
    if (!ok) throw std::runtime_error(std::string("cannot encode key as ") + structure);
    Bytes bytes(data, data + size);
    OPENSSL_free(data);
    return bytes;
}

inline Bytes privateKeyPKCS1(const Key& key) { return encodeDER(key, EVP_PKEY_KEYPAIR, "type-specific"); }
inline Bytes publicKeyPKCS1(const Key& key) { return encodeDER(key, EVP_PKEY_PUBLIC_KEY, "type-specific"); }
inline Bytes publicKeySPKI(const Key& key) { return encodeDER(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"); }

// Reads a private key in any form OpenSSL knows ("DER" or "PEM" input).
inline Key decodePrivateKey(const Bytes& bytes, const char* inputType = "DER") {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* context =
        OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* data = bytes.data();
    size_t size = bytes.size();
    bool ok = context != nullptr && OSSL_DECODER_from_data(context, &data, &size) == 1;
    OSSL_DECODER_CTX_free(context);
    if (!ok || key == nullptr) throw std::runtime_error("cannot decode private key");
    return Key(key, EVP_PKEY_free);
}

inline Key generateRSA(unsigned int bits, unsigned int exponent) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint("bits", &bits),
        OSSL_PARAM_construct_uint("e", &exponent),
        OSSL_PARAM_construct_end(),
    };
    bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_CTX_set_params(context, params) == 1 &&
              EVP_PKEY_generate(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) throw std::runtime_error("cannot generate RSA key");
    return Key(key, EVP_PKEY_free);
}

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// One of the key's numbers as OpenSSL holds it (OSSL_PKEY_PARAM_RSA_N, …).
inline BigNumber keyNumber(const Key& key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &value) != 1) throw std::runtime_error("key has no " + std::string(name));
    return BigNumber(value, BN_free);
}

inline Bytes bigEndian(const BIGNUM* value) {
    Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return bytes;
}

inline bool sameKey(const Key& a, const Key& b) { return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1; }

#ifdef KESTRO_KEYS_FIXTURES
inline Bytes fixture(const char* name) {
    auto bytes = readFile(std::filesystem::path(KESTRO_KEYS_FIXTURES) / name);
    if (!bytes) throw std::runtime_error(std::string("missing fixture ") + name);
    return *bytes;
}
#endif

}  // namespace kestro::keys::testsupport
