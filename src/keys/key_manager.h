#pragma once

#include "keys/client_key.h"
#include "keys/token_signer.h"
#include "platform/settings.h"

#include <openssl/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::keys {

// The error of the client key. Its description is the text a screen shows.
class ADBKeyError : public std::exception {
public:
    // keyFileUnreadable: the key file is there but cannot be read (its code is the system's errno).
    enum class Kind { generateFailed, signFailed, publicKeyFailed, badPublicKey, keyFileUnreadable };

    static ADBKeyError generateFailed(int32_t code) { return ADBKeyError(Kind::generateFailed, code); }
    static ADBKeyError signFailed(int32_t code) { return ADBKeyError(Kind::signFailed, code); }
    static ADBKeyError publicKeyFailed() { return ADBKeyError(Kind::publicKeyFailed, 0); }
    static ADBKeyError badPublicKey() { return ADBKeyError(Kind::badPublicKey, 0); }
    static ADBKeyError keyFileUnreadable(int32_t errorNumber) { return ADBKeyError(Kind::keyFileUnreadable, errorNumber); }

    Kind kind() const { return kind_; }
    // The status code carried by generateFailed, signFailed and keyFileUnreadable; 0 otherwise.
    int32_t code() const { return code_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ADBKeyError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

private:
    ADBKeyError(Kind kind, int32_t code);
    Kind kind_;
    int32_t code_;
    std::string description_;
};

// The two numbers of an RSA public key as they appear in its DER form.
struct RSAPublicKeyComponents {
    std::vector<uint8_t> modulus;  // big-endian magnitude
    uint32_t exponent = 0;

    bool operator==(const RSAPublicKeyComponents&) const = default;
};

// The application's one RSA key pair. The key is looked for in the key file, then in the settings
// copy, and generated when neither holds a usable key; once found it is kept for the life of the
// object, and storage is not touched again.
class ADBKeyManager final : public ClientKey {
public:
    using Key = std::shared_ptr<EVP_PKEY>;
    // Makes a new key pair. On failure it returns null and leaves the reason on OpenSSL's error
    // queue of the calling thread; an empty queue stands for a failure without a reason.
    using KeyGenerator = std::function<Key()>;

    // The settings entry that holds the Base64 copy of the key.
    static constexpr const char* kSettingsKey = "com.kestro.adbkey.b64";

    // The instance that the whole process uses: the standard settings store and "adbkey.p8" in
    // the data folder.
    static ADBKeyManager& shared();

    // keyFileURL absent means there is no data folder: the settings copy is then the only one.
    // Without a generator, new keys are RSA-2048 with public exponent 65537 (generateRSAKey).
    ADBKeyManager(platform::Settings settings, std::optional<std::filesystem::path> keyFileURL,
                  KeyGenerator generator = {});

    ADBKeyManager(const ADBKeyManager&) = delete;
    ADBKeyManager& operator=(const ADBKeyManager&) = delete;

    // Raises ADBKeyError::generateFailed when a new key was needed and could not be made; the
    // next call then tries again from the start. A key file that exists but cannot be read is
    // left as it is: the settings copy serves when it holds a key, and otherwise the call raises
    // ADBKeyError::keyFileUnreadable rather than make a key that no TV has allowed yet.
    Key privateKey();

    const std::optional<std::filesystem::path>& keyFileURL() const { return keyFileURL_; }

    // A private RSA key from its PKCS#1 RSAPrivateKey DER bytes, or null.
    static Key importKey(std::span<const uint8_t> bytes);

    static Key generateRSAKey();

    // The RSASSA-PKCS1-v1_5 signature of an authentication token. The token is used as the SHA-1
    // digest itself (a device sends 20 random bytes), so it is wrapped in a SHA-1 DigestInfo
    // without being hashed again.
    std::vector<uint8_t> sign(std::span<const uint8_t> token) override;

    // Gets the first signature ready (TokenSigner::prepare) so that a command can do it while its
    // connections are being made. A failure is left for sign() to report.
    void prepareToSign() noexcept;

    // Modulus and exponent from an RSAPublicKey, bare (PKCS#1) or wrapped in a
    // SubjectPublicKeyInfo. Raises ADBKeyError::badPublicKey on any structural fault.
    static RSAPublicKeyComponents parseRSAPublicKeyDER(std::span<const uint8_t> der);

    // The 524-byte public key structure that an Android device stores for a client: word count,
    // n0inv, modulus, R² mod n and exponent, all little-endian 32-bit words.
    static std::vector<uint8_t> androidPubkeyBlob(std::span<const uint8_t> modulusBE, uint32_t exponent);

    // Base64 of the Android public key structure followed by " kestro@ios", as a device is shown it.
    std::string publicKeyText() override;

    // The first four bytes of the SHA-256 of the public-key text in lowercase hex, or "未知" when
    // there is no usable key.
    std::string keyFingerprint();

private:
    TokenSigner& signer();
    std::optional<std::string> storedKeyText() const;
    void storeKeyText(const std::string& text);

    platform::Settings settings_;
    std::optional<std::filesystem::path> keyFileURL_;
    KeyGenerator generator_;

    // Held for the whole lookup so that two first calls at the same moment cannot make two keys.
    std::mutex mutex_;
    Key cachedPrivateKey_;
    // Made from the key at the first signature; it never changes once made.
    std::unique_ptr<TokenSigner> signer_;
};

}  // namespace kestro::keys
