#pragma once

#include "keys/client_key.h"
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
    // keyFileRefused: the key file is not used, for the reason its code holds (a FileProblem).
    // keyFileWriteFailed: storing the key failed at the path, for the system's errno in its code.
    // keyFileSetAside: no error but a notice: the key file held no usable key and was renamed to
    // asidePath(); a new key means every TV asks again, so a front end shows it prominently.
    enum class Kind {
        generateFailed,
        signFailed,
        publicKeyFailed,
        badPublicKey,
        keyFileUnreadable,
        keyFileRefused,
        keyFileWriteFailed,
        keyFileSetAside,
    };
    enum class FileProblem { symbolicLink = 1, notRegularFile, tooLarge, readableByOthers };

    static ADBKeyError generateFailed(int32_t code) { return ADBKeyError(Kind::generateFailed, code); }
    static ADBKeyError signFailed(int32_t code) { return ADBKeyError(Kind::signFailed, code); }
    static ADBKeyError publicKeyFailed() { return ADBKeyError(Kind::publicKeyFailed, 0); }
    static ADBKeyError badPublicKey() { return ADBKeyError(Kind::badPublicKey, 0); }
    static ADBKeyError keyFileUnreadable(const std::filesystem::path& file, int32_t errorNumber) {
        return ADBKeyError(Kind::keyFileUnreadable, errorNumber, file);
    }
    static ADBKeyError keyFileRefused(const std::filesystem::path& file, FileProblem problem) {
        return ADBKeyError(Kind::keyFileRefused, static_cast<int32_t>(problem), file);
    }
    static ADBKeyError keyFileWriteFailed(const std::filesystem::path& file, int32_t errorNumber) {
        return ADBKeyError(Kind::keyFileWriteFailed, errorNumber, file);
    }
    static ADBKeyError keyFileSetAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
        return ADBKeyError(Kind::keyFileSetAside, 0, file, aside);
    }

    Kind kind() const { return kind_; }
    // The status code carried by generateFailed, signFailed and the key file kinds; 0 otherwise.
    int32_t code() const { return code_; }
    // The file that the key file kinds are about; empty otherwise.
    const std::filesystem::path& path() const { return path_; }
    // Where keyFileSetAside put the file; empty otherwise.
    const std::filesystem::path& asidePath() const { return asidePath_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ADBKeyError& other) const {
        return kind_ == other.kind_ && code_ == other.code_ && path_ == other.path_ && asidePath_ == other.asidePath_;
    }

private:
    ADBKeyError(Kind kind, int32_t code, std::filesystem::path path = {}, std::filesystem::path asidePath = {});
    Kind kind_;
    int32_t code_;
    std::filesystem::path path_;
    std::filesystem::path asidePath_;
    std::string description_;
};

// The two numbers of an RSA public key as they appear in its DER form.
struct RSAPublicKeyComponents {
    std::vector<uint8_t> modulus;  // big-endian magnitude
    uint32_t exponent = 0;

    bool operator==(const RSAPublicKeyComponents&) const = default;
};

// The application's one RSA key pair. It lives in one private place, the key file in the data
// folder (mode 0600 in a 0700 folder); once found it is kept for the life of the object, and
// storage is not touched again.
//
// Where the key comes from, in this order: the key file; a copy that an earlier version kept in
// the settings, which is moved into the key file and removed from the settings; a new key, stored
// in the key file. Nothing that may be key material is deleted: a key file that holds no key is
// renamed aside (a notice tells), and a settings copy that is no key, or another key than the
// file's, is written aside beside the key file before it leaves the settings.
class ADBKeyManager final : public ClientKey {
public:
    using Key = std::shared_ptr<EVP_PKEY>;
    // Makes a new key pair. On failure it returns null and leaves the reason on OpenSSL's error
    // queue of the calling thread; an empty queue stands for a failure without a reason.
    using KeyGenerator = std::function<Key()>;

    // The settings entry where an earlier version kept a Base64 copy of the key. It is only read,
    // to move the key into the key file, and then removed.
    static constexpr const char* kSettingsKey = "com.kestro.adbkey.b64";

    // The instance that the whole process uses: the standard settings store and "adbkey.p8" in
    // the data folder.
    static ADBKeyManager& shared();

    // keyFileURL absent means there is no data folder: a settings copy is then used where it is,
    // and a new key serves this process only.
    // Without a generator, new keys are RSA-2048 with public exponent 65537 (generateRSAKey).
    ADBKeyManager(platform::Settings settings, std::optional<std::filesystem::path> keyFileURL,
                  KeyGenerator generator = {});

    ADBKeyManager(const ADBKeyManager&) = delete;
    ADBKeyManager& operator=(const ADBKeyManager&) = delete;

    // Raises ADBKeyError::generateFailed when a new key was needed and could not be made, and the
    // key file kinds when the key file cannot be read, is refused or cannot be written; the next
    // call then tries again from the start. A key file that is refused or unreadable is left as
    // it is: it may hold the key that the TVs know, so no other key takes its place.
    Key privateKey();

    // The notice of the last privateKey() that found no usable key in the key file and kept that
    // file aside (ADBKeyError::keyFileSetAside), once: the call clears it.
    std::optional<ADBKeyError> takeNotice();

    const std::optional<std::filesystem::path>& keyFileURL() const { return keyFileURL_; }

    // A private RSA key from its PKCS#1 RSAPrivateKey DER bytes, or null.
    static Key importKey(std::span<const uint8_t> bytes);

    static Key generateRSAKey();

    // The RSASSA-PKCS1-v1_5 signature of an authentication token, made by OpenSSL. The token is
    // used as the SHA-1 digest itself (a device sends 20 random bytes), so it is wrapped in a SHA-1
    // DigestInfo without being hashed again. Raises ADBKeyError::signFailed for a token that is not
    // 20 bytes or a key that cannot sign.
    std::vector<uint8_t> sign(std::span<const uint8_t> token) override;

    // Does the first signature's one-time work (OpenSSL's algorithm lookup, the key handed to its
    // provider, its random generator seeded) by signing a throwaway token, so that a command can
    // do it while its connections are being made. A signature asked for meanwhile waits for it.
    // A failure is left for sign() to report.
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

    // What a TV shows when it asks to allow the key: the MD5 of the Android public key structure
    // (the public-key text's Base64, decoded) as 16 uppercase hex pairs joined by ":", or "未知"
    // when there is no usable key.
    std::string tvKeyFingerprint();

private:
    Key loadOrMakeKey();
    Key keyFromSettingsCopy();
    void retireSettingsCopy(std::span<const uint8_t> fileBytes);
    void removeSettingsCopy();
    std::optional<std::string> storedKeyText() const;

    platform::Settings settings_;
    std::optional<std::filesystem::path> keyFileURL_;
    KeyGenerator generator_;

    // Held for the whole lookup so that two first calls at the same moment cannot make two keys.
    std::mutex mutex_;
    Key cachedPrivateKey_;
    std::optional<ADBKeyError> notice_;

    // Signatures are made one at a time with one context, set up at the first one.
    std::mutex signMutex_;
    std::shared_ptr<EVP_PKEY_CTX> signContext_;
};

}  // namespace kestro::keys
