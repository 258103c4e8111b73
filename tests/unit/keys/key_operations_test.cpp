#include "keys/key_manager.h"

#include "key_test_support.h"
#include "platform/base64.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace kestro::keys {
namespace {
using namespace testsupport;
namespace fs = std::filesystem;

// A manager whose key file holds the committed test key; it refuses to generate, so every
// result below comes from that key.
class ADBKeyManagerFixedKey : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path keyFile = dir.path() / "data" / "adbkey.p8";
    const Key fixed = decodePrivateKey(fixture("client_key.der"));
    std::unique_ptr<ADBKeyManager> manager;

    void SetUp() override {
        writeFile(keyFile, fixture("client_key.der"));
        manager = startManager();
    }

    std::unique_ptr<ADBKeyManager> startManager() const {
        return std::make_unique<ADBKeyManager>(platform::Settings(dir.path() / "defaults.json"), keyFile,
                                               []() -> Key { return nullptr; });
    }
};

bool verifiesAsSHA1Digest(const Key& key, const Bytes& signature, const Bytes& digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

TEST_F(ADBKeyManagerFixedKey, SignatureIsPKCS1v15OverTheTokenAsSHA1Digest) {
    Bytes random(20);
    ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
    const Bytes tokens[] = {random, Bytes(20, 0x00), Bytes(20, 0xFF)};

    for (const Bytes& token : tokens) {
        SCOPED_TRACE(platform::base64Encode(token));
        Bytes signature = manager->sign(token);
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(verifiesAsSHA1Digest(fixed, signature, token));
        Bytes other = token;
        other[0] ^= 0x01;
        EXPECT_FALSE(verifiesAsSHA1Digest(fixed, signature, other));
    }
}

// The signature is blinded with a new random factor each time; PKCS#1 v1.5 is deterministic, so a
// factor that is not taken out exactly shows as a signature that differs from OpenSSL's own.
TEST_F(ADBKeyManagerFixedKey, BlindedSignatureEqualsOpenSSLsOwn) {
    Bytes token(20);
    ASSERT_EQ(RAND_bytes(token.data(), static_cast<int>(token.size())), 1);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, fixed.get(), nullptr), EVP_PKEY_CTX_free);
    size_t size = 256;
    Bytes expected(size);
    ASSERT_TRUE(context && EVP_PKEY_sign_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) == 1 &&
                EVP_PKEY_sign(context.get(), expected.data(), &size, token.data(), token.size()) == 1);

    EXPECT_EQ(manager->sign(token), expected);
    // A factor made ahead of time, then one made on the spot again once it has been used.
    manager->prepareToSign();
    EXPECT_EQ(manager->sign(token), expected);
    EXPECT_EQ(manager->sign(token), expected);
}

TEST_F(ADBKeyManagerFixedKey, TokenThatIsNoSHA1DigestCannotBeSigned) {
    const Bytes tokens[] = {Bytes{}, Bytes(19, 0x11), Bytes(21, 0x11), Bytes(32, 0x11)};
    for (const Bytes& token : tokens) {
        SCOPED_TRACE(token.size());
        try {
            manager->sign(token);
            ADD_FAILURE() << "signed a token of " << token.size() << " bytes";
        } catch (const ADBKeyError& error) {
            EXPECT_EQ(error.kind(), ADBKeyError::Kind::signFailed);
            EXPECT_EQ(error.errorDescription(), "签名失败（" + std::to_string(error.code()) + "）");
        }
    }
}

TEST_F(ADBKeyManagerFixedKey, PublicKeyTextIsTheBlobInBase64WithTheClientName) {
    std::string text = manager->publicKeyText();

    EXPECT_EQ(text.size(), 711u);
    ASSERT_TRUE(text.ends_with(" kestro@ios"));
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
    auto blob = platform::base64Decode(text.substr(0, text.size() - 11));
    ASSERT_TRUE(blob.has_value());
    Bytes modulus = bigEndian(keyNumber(fixed, OSSL_PKEY_PARAM_RSA_N).get());
    EXPECT_EQ(*blob, ADBKeyManager::androidPubkeyBlob(modulus, 65537));
}

TEST_F(ADBKeyManagerFixedKey, FingerprintIsTheStartOfTheTextsSHA256AndSurvivesARestart) {
    std::string text = manager->publicKeyText();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

    EXPECT_EQ(manager->keyFingerprint(), std::string(hex, 8));
    EXPECT_EQ(startManager()->keyFingerprint(), std::string(hex, 8));
}

TEST(ADBKeyError, DescriptionsAreTheUserFacingTexts) {
    struct Case {
        ADBKeyError error;
        const char* description;
    };
    const Case cases[] = {
        {ADBKeyError::generateFailed(-1), "生成密钥失败（-1）"},
        {ADBKeyError::generateFailed(-25293), "生成密钥失败（-25293）"},
        {ADBKeyError::generateFailed(7), "生成密钥失败（7）"},
        {ADBKeyError::signFailed(-1), "签名失败（-1）"},
        {ADBKeyError::signFailed(2147483647), "签名失败（2147483647）"},
        {ADBKeyError::publicKeyFailed(), "读取公钥失败"},
        {ADBKeyError::badPublicKey(), "公钥格式不对"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

}  // namespace
}  // namespace kestro::keys
