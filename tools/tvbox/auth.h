#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace kestro::tvbox {

constexpr size_t kAuthTokenSize = 20;
constexpr size_t kAndroidKeyBlobSize = 524;

// A client's public key as an ADB client announces it: the Base64 of the 524-byte Android
// public-key structure, then a space and a comment ("user@host").
class AndroidPublicKey {
public:
    // Takes the text up to the first space (or the end); zero bytes and line breaks at the end are
    // dropped first. Nothing when the Base64 is broken or the structure is not a 2048-bit key.
    static std::optional<AndroidPublicKey> fromText(std::string_view text);
    static std::optional<AndroidPublicKey> fromBlob(std::span<const uint8_t> blob);

    // True when `signature` is the RSASSA-PKCS1-v1_5 signature of a SHA-1 DigestInfo that carries
    // `token` unchanged, made with this key's private half.
    bool verifies(std::span<const uint8_t> token, std::span<const uint8_t> signature) const;

    const std::string& base64() const { return base64_; }

private:
    std::shared_ptr<evp_pkey_st> key_;
    std::string base64_;
};

// A fresh random token for AUTH type 1.
std::array<uint8_t, kAuthTokenSize> makeAuthToken();

// The short fingerprint a client shows for its key: the first four bytes of the SHA-256 of the
// public-key text (Base64, space, comment) in lowercase hexadecimal.
std::string keyFingerprint(std::string_view publicKeyText);

// Lowercase hexadecimal.
std::string toHex(std::span<const uint8_t> bytes);

}  // namespace kestro::tvbox
