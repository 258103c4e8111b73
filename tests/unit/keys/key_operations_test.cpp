/*
 * Checks what a key manager does with a key it already has: signing tokens, writing the public key
 * as text, and deriving the two fingerprints. The fixture puts a fixed key into a temporary file,
 * so results can be compared with known bytes and with OpenSSL's own work on the same key.
 * Managers started again over that file stand for a later process and must give the same answers.
 * The last test covers the texts of the errors.
 */
#include "keys/key_manager.h"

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
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::keys {
namespace {
using namespace testsupport;
namespace fs = std::filesystem;

// A manager whose key file holds the committed test key; it refuses to generate, so every
// result below comes from that key.
class ADBKeyManagerFixedKey : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so dir has to stay ahead of keyFile,
    // whose path is built from it.
    TempDir dir;
    const fs::path keyFile = dir.path() / "data" / "adbkey.p8";
    const Key fixed = decodePrivateKey(fixture("client_key.der"));
    std::unique_ptr<ADBKeyManager> manager;

    // The key file is written before the manager starts, because the manager has no other way to a
    // key here.
    void SetUp() override {
        writeFile(keyFile, fixture("client_key.der"));
        manager = startManager();
    }

    // Each call builds a new manager over the same files, as a restart would. Its generator
    // returns null, so a manager that failed to load the file would end in an error and not in a
    // different key.
    std::unique_ptr<ADBKeyManager> startManager() const {
        return std::make_unique<ADBKeyManager>(platform::Settings(dir.path() / "defaults.json"), keyFile,
                                               []() -> Key { return nullptr; });
    }
};

// The digest goes in as it is: EVP_PKEY_verify does not hash its input, and naming SHA-1 only
// tells it which digest identifier the padded block must hold. Any failed step, a null context
// included, gives false.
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
    // EVP_PKEY_sign is called twice: with a null output it only reports how much room is needed,
    // then it signs into the buffer.
    size_t size = 0;
    Bytes signature;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, token.data(), token.size()) != 1)
        return {};
    signature.resize(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, token.data(), token.size()) != 1) return {};
    // The first call may report more than is used; the second sets size to the true length, so the
    // result is cut to it.
    signature.resize(size);
    return signature;
}

// A signature is as long as the modulus, so 256 bytes belong to a 2048-bit key. Tokens of only
// 0x00 and only 0xFF stand beside the random one, so that extreme bytes are covered on each run.
TEST_F(ADBKeyManagerFixedKey, SignatureIsPKCS1v15OverTheTokenAsSHA1Digest) {
    Bytes random(20);
    ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
    const Bytes tokens[] = {random, Bytes(20, 0x00), Bytes(20, 0xFF)};

    for (const Bytes& token : tokens) {
        SCOPED_TRACE(platform::base64Encode(token));
        Bytes signature = manager->sign(token);
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(verifiesAsSHA1Digest(fixed, signature, token));
        // One flipped bit must make the check fail; otherwise a verifier that accepts anything
        // would let this test pass.
        Bytes other = token;
        other[0] ^= 0x01;
        EXPECT_FALSE(verifiesAsSHA1Digest(fixed, signature, other));
    }
}

// Turns each pair of digits into one byte, so "574d" gives 0x57 and 0x4d. A single digit left at
// the end is dropped, because the loop needs two.
Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// PKCS #1 v1.5 is deterministic: the same key and token give the same bytes on every version of
// the signing code. These were made by `openssl pkeyutl -sign -pkeyopt digest:sha1 -pkeyopt
// rsa_padding_mode:pkcs1` with the committed test key.
TEST_F(ADBKeyManagerFixedKey, KnownAnswerSignatures) {
    struct Case {
        Bytes token;
        const char* signatureHex;
    };
    // The token is the bytes 1 to 20 in order, the same on each run, as a recorded signature
    // requires.
    Bytes counting(20);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i + 1);
    const Case cases[] = {
        {counting,
         "574d300b5983cb60e4e2ce9c9a8ffab622a7332598bfc36f6f82ab6990a2ff7a1baa287cb7028a0be3af0ff81cf9a824"
         "00f494a044b6b9d152fd9d7ee4bce7998e538168eb15aa1618f22efcaf138149a1463fe4c9c4b5de4a5d76d4a1ecdfb5"
         "1079034c837e288a463112f40867ba669d46a65beee35149d0adc7e6ca46af042f4c599f25f22b01ca9b712fbd6719cf"
         "4629ec4e2f8b69f9582cf259d0d067f9292b61edf06253c6d4dd233e2a074ee7c154988e6ac3a537f7e28828f844ff47"
         "764822d8e1138fc77392c2a145370faa38e0ca1d8a7de7e0d4ae8a815c971b8925447bcfb86fd73a6ee9b931941c6676"
         "060f829ec759644d4fac6e6404e59b57"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager->sign(c.token), fromHex(c.signatureHex));
        // The same after the set-up that a command runs ahead, and in a new process's manager.
        manager->prepareToSign();
        EXPECT_EQ(manager->sign(c.token), fromHex(c.signatureHex));
        EXPECT_EQ(startManager()->sign(c.token), fromHex(c.signatureHex));
    }
}

// Signatures asked for from several threads, while the set-up runs on yet another one, are all
// the one right signature.
TEST_F(ADBKeyManagerFixedKey, SignaturesFromSeveralThreadsEqualOpenSSLsOwn) {
    Bytes token(20);
    ASSERT_EQ(RAND_bytes(token.data(), static_cast<int>(token.size())), 1);
    // The reference is made with OpenSSL directly and before the threads start, so it owes nothing
    // to the manager under test.
    const Bytes expected = opensslSignature(fixed, token);
    ASSERT_EQ(expected.size(), 256u);

    std::thread preparing([&] { manager->prepareToSign(); });
    // The vector gets its full size before the threads start, because each thread writes into its
    // own element and a later resize would move the elements away.
    std::vector<Bytes> results(4);
    std::vector<std::thread> signers;
    for (Bytes& result : results) signers.emplace_back([&] { result = manager->sign(token); });
    // All threads are joined before the results are read; until then a signer may still be
    // writing.
    preparing.join();
    for (std::thread& signer : signers) signer.join();
    for (const Bytes& result : results) EXPECT_EQ(result, expected);
}

// Only 20 bytes, the length of a SHA-1 digest, can be signed. The lengths next to it on both sides
// are tried, and 32, the length of a SHA-256 digest.
TEST_F(ADBKeyManagerFixedKey, TokenThatIsNoSHA1DigestCannotBeSigned) {
    const Bytes tokens[] = {Bytes{}, Bytes(19, 0x11), Bytes(21, 0x11), Bytes(32, 0x11)};
    for (const Bytes& token : tokens) {
        SCOPED_TRACE(token.size());
        try {
            manager->sign(token);
            ADD_FAILURE() << "signed a token of " << token.size() << " bytes";
        } catch (const ADBKeyError& error) {
            EXPECT_EQ(error.kind(), ADBKeyError::Kind::signFailed);
            // The number comes from the error itself, so the test fixes the wording without
            // depending on which code is reported.
            EXPECT_EQ(error.errorDescription(), "签名失败（" + std::to_string(error.code()) + "）");
        }
    }
}

TEST_F(ADBKeyManagerFixedKey, PublicKeyTextIsTheBlobInBase64WithTheClientName) {
    std::string text = manager->publicKeyText();

    // The Base64 part takes 700 characters, which is what a blob of 524 bytes encodes to, and "
    // kestro@ios" adds 11. The same 11 are cut off again before decoding.
    EXPECT_EQ(text.size(), 711u);
    ASSERT_TRUE(text.ends_with(" kestro@ios"));
    // Only printable ASCII may occur, so a line break or a null byte inside the text would fail
    // here.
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
    // Room for two digits per byte and a final null. Each snprintf writes two digits and a null,
    // which the next pair overwrites.
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

    // The fingerprint is the first 8 hex digits, which is 4 bytes of the hash. The hash covers the
    // whole text, client name included.
    EXPECT_EQ(manager->keyFingerprint(), std::string(hex, 8));
    EXPECT_EQ(startManager()->keyFingerprint(), std::string(hex, 8));
}

// The TV's prompt shows the MD5 of the decoded public key in uppercase hex pairs joined by ":".
TEST_F(ADBKeyManagerFixedKey, TVFingerprintIsTheMD5OfTheDecodedPublicKey) {
    Bytes modulus = bigEndian(keyNumber(fixed, OSSL_PKEY_PARAM_RSA_N).get());
    // The hash is taken over the binary blob, not over the Base64 text as for keyFingerprint().
    Bytes blob = ADBKeyManager::androidPubkeyBlob(modulus, 65537);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &size, EVP_md5(), nullptr), 1);
    ASSERT_EQ(size, 16u);
    std::string expected;
    for (unsigned int i = 0; i < size; ++i) {
        // Four characters hold a colon, two digits and the final null; the first pair goes without
        // the colon.
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        expected += pair;
    }

    EXPECT_EQ(manager->tvKeyFingerprint(), expected);
    // The expected value above is built with androidPubkeyBlob, so a mistake there would change
    // both sides alike. The literal would still catch it.
    EXPECT_EQ(manager->tvKeyFingerprint(), "92:DE:D6:1F:40:17:DE:4E:FE:C7:47:20:5F:39:09:AF");
    EXPECT_EQ(startManager()->tvKeyFingerprint(), expected);
}

TEST(ADBKeyError, DescriptionsAreTheUserFacingTexts) {
    struct Case {
        ADBKeyError error;
        const char* description;
    };
    // Codes are printed as signed decimal numbers without grouping, up to 2147483647, the largest
    // 32-bit value. The last two errors carry no code in their text.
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
