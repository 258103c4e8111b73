#include "keys/key_manager.h"
#include "keys/token_signer.h"

#include "key_test_support.h"
#include "platform/base64.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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

// OpenSSL's own PKCS#1 v1.5 signature of a token as a SHA-1 digest, or nothing if it fails.
Bytes opensslSignature(const Key& key, const Bytes& token) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t size = 0;
    Bytes signature;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, token.data(), token.size()) != 1)
        return {};
    signature.resize(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, token.data(), token.size()) != 1) return {};
    signature.resize(size);
    return signature;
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
    const Bytes expected = opensslSignature(fixed, token);
    ASSERT_EQ(expected.size(), 256u);

    EXPECT_EQ(manager->sign(token), expected);
    // A factor made ahead of time, then one made on the spot again once it has been used.
    manager->prepareToSign();
    EXPECT_EQ(manager->sign(token), expected);
    EXPECT_EQ(manager->sign(token), expected);
    // Signatures asked for while factors are being made on other threads.
    for (int k = 0; k < 4; ++k) {
        std::thread preparing([&] { manager->prepareToSign(); });
        EXPECT_EQ(manager->sign(token), expected);
        preparing.join();
    }
}

// The private operation goes through p and q separately; the result must not depend on which
// prime is the larger one (OpenSSL's own keys have p > q, another program's key may not).
TEST_F(ADBKeyManagerFixedKey, SignaturesEqualOpenSSLsOwnWithThePrimesInEitherOrder) {
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    auto number = [&](const char* name) {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(fixed.get(), name, &value), 1) << name;
        return Number(value, BN_free);
    };
    Number n = number(OSSL_PKEY_PARAM_RSA_N), e = number(OSSL_PKEY_PARAM_RSA_E), d = number(OSSL_PKEY_PARAM_RSA_D);
    Number p = number(OSSL_PKEY_PARAM_RSA_FACTOR1), q = number(OSSL_PKEY_PARAM_RSA_FACTOR2);
    Number dP = number(OSSL_PKEY_PARAM_RSA_EXPONENT1), dQ = number(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    Number pInverse(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    ASSERT_NE(BN_mod_inverse(pInverse.get(), p.get(), q.get(), context.get()), nullptr);
    ASSERT_GT(BN_cmp(p.get(), q.get()), 0) << "the test key has its larger prime first";

    // The same key with the primes swapped: the smaller one is now p.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    ASSERT_TRUE(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, q.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dQ.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dP.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, pInverse.get()));
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                    OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> maker(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* swappedKey = nullptr;
    ASSERT_TRUE(params && maker && EVP_PKEY_fromdata_init(maker.get()) == 1 &&
                EVP_PKEY_fromdata(maker.get(), &swappedKey, EVP_PKEY_KEYPAIR, params.get()) == 1);
    const Key swapped(swappedKey, EVP_PKEY_free);

    TokenSigner original(fixed.get());
    TokenSigner smallerPrimeFirst(swapped.get());
    for (int k = 0; k < 16; ++k) {
        Bytes token(20);
        ASSERT_EQ(RAND_bytes(token.data(), static_cast<int>(token.size())), 1);
        SCOPED_TRACE(platform::base64Encode(token));
        const Bytes expected = opensslSignature(fixed, token);
        EXPECT_EQ(original.sign(token), expected);
        EXPECT_EQ(smallerPrimeFirst.sign(token), expected);
    }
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
