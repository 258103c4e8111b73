/*
 * Builds RSA public keys byte by byte and checks how ADBKeyManager reads them from DER and lays
 * them out as a 524-byte blob. The builders nest: tlv makes one element, pkcs1 joins two of them
 * into a key and spki wraps that key, so a row can damage one level and leave the others intact.
 * Keys that OpenSSL holds are compared with OpenSSL's own numbers and arithmetic, so those
 * expectations do not come from the code under test. A refusal is an ADBKeyError, which raisedKind
 * turns into a value to compare.
 */
#include "keys/key_manager.h"

#include "key_test_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace kestro::keys {
namespace {
using namespace testsupport;

// The left operand is taken by value and grown, so a chain of + leaves its named operands
// unchanged and can move its temporaries along.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One DER element with a minimal length field.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    size_t size = content.size();
    // Below 128 the length is the byte itself, up to 255 it follows 0x81, and above that two bytes
    // follow 0x82, high byte first: 266 becomes 82 01 0A. Content must stay below 65536 bytes, as
    // higher bits of the size are cut off.
    if (size < 0x80) {
        out.push_back(static_cast<uint8_t>(size));
    } else if (size <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(size)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    }
    return out + content;
}

// An odd big-endian number of the given length whose first byte is chosen by the caller.
Bytes modulusBytes(size_t size, uint8_t first) {
    Bytes bytes(size);
    // 37 is odd, so the pattern repeats only after 256 bytes; before the two ends are set, no
    // value occurs twice in that stretch and a shifted or swapped byte shows.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    if (size > 0) {
        bytes.front() = first;
        // An even modulus has no inverse modulo 2^32, and the blob's second word is built on that
        // inverse.
        bytes.back() |= 1;
    }
    return bytes;
}

// Takes the contents of both INTEGERs as they are and adds no sign byte, so a row can include the
// leading 0x00, leave it out or double it.
Bytes pkcs1(const Bytes& modulusContent, const Bytes& exponentContent) {
    return tlv(0x30, tlv(0x02, modulusContent) + tlv(0x02, exponentContent));
}

// An OBJECT IDENTIFIER (tag 0x06) and a NULL (05 00) in a SEQUENCE. It is a namespace-scope
// constant made by calling tlv, so it is ready before main runs the tests.
const Bytes rsaEncryption = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}) + Bytes{0x05, 0x00});

// The 0x00 in front of the key is the BIT STRING's count of unused bits: the key fills whole
// bytes.
Bytes spki(const Bytes& rsaPublicKey) { return tlv(0x30, rsaEncryption + tlv(0x03, Bytes{0x00} + rsaPublicKey)); }

// The kind of key error an operation raised, or nothing when it succeeded.
std::optional<ADBKeyError::Kind> raisedKind(const std::function<void()>& operation) {
    // Only ADBKeyError is caught. An exception of another type passes through and fails the test,
    // so it cannot be taken for the expected refusal.
    try {
        operation();
    } catch (const ADBKeyError& error) {
        return error.kind();
    }
    return std::nullopt;
}

Bytes littleEndian256(const BIGNUM* value) {
    Bytes bytes(256);
    // Shorter numbers are padded with zeros at the end of the array, the high end in this byte
    // order. A number that does not fit makes the call return -1.
    if (BN_bn2lebinpad(value, bytes.data(), 256) != 256) throw std::runtime_error("number wider than 2048 bits");
    return bytes;
}

// Reads the low byte first on a machine of either byte order: 40 00 00 00 gives 64. Each byte is
// widened before its shift, because a uint8_t would be promoted to int, where a byte of 0x80 or
// more shifted by 24 does not fit.
uint32_t wordAt(const Bytes& blob, size_t offset) {
    return uint32_t(blob[offset]) | uint32_t(blob[offset + 1]) << 8 | uint32_t(blob[offset + 2]) << 16 |
           uint32_t(blob[offset + 3]) << 24;
}

// There is no bounds check: offset + size must not exceed bytes.size(). That is why
// expectBlobDescribes asserts the blob's size before it cuts out fields.
Bytes slice(const Bytes& bytes, size_t offset, size_t size) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

TEST(ParseRSAPublicKeyDER, ReadsEveryAcceptedFormAndRejectsStructuralFaults) {
    const Bytes m256 = modulusBytes(256, 0xC5);
    const Bytes m256NoSignBit = modulusBytes(256, 0x45);
    const Bytes m255 = modulusBytes(255, 0xC5);
    const Bytes m257 = modulusBytes(257, 0x01);
    const Bytes m128 = modulusBytes(128, 0xB1);
    const Bytes e65537{0x01, 0x00, 0x01};
    // m256 begins with 0xC5, whose top bit would make a DER INTEGER negative, so the 0x00 goes in
    // front and the INTEGER holds 257 bytes.
    const Bytes key = pkcs1(Bytes{0x00} + m256, e65537);
    // Skips the tag and the length field 82 01 0A. The content is 266 bytes: 4 + 257 for the
    // modulus and 2 + 3 for the exponent.
    const Bytes keyContent(key.begin() + 4, key.end());

    struct Case {
        const char* name;
        Bytes der;
        std::optional<RSAPublicKeyComponents> expected;  // nothing: badPublicKey
    };
    // The accepted rows come first, the refused ones after the blank line. In the row of long-form
    // lengths, 0x0A counts ten bytes: five for 02 81 02 00 C3 and five for 02 82 00 01 03, and the
    // modulus loses its zero to become C3. In the row cut by one byte, the outer length still says
    // 266 while 265 bytes follow.
    const Case cases[] = {
        {"PKCS#1, modulus with its sign byte", key, RSAPublicKeyComponents{m256, 65537}},
        {"SubjectPublicKeyInfo of the same key", spki(key), RSAPublicKeyComponents{m256, 65537}},
        {"SubjectPublicKeyInfo: algorithm and unused-bits byte are not examined",
         tlv(0x30, tlv(0x30, {}) + tlv(0x03, Bytes{0x07} + key)), RSAPublicKeyComponents{m256, 65537}},
        {"modulus without the top bit needs no sign byte", pkcs1(m256NoSignBit, {0x03}),
         RSAPublicKeyComponents{m256NoSignBit, 3}},
        {"only one leading zero is removed", pkcs1(Bytes{0x00, 0x00} + m255, {0x03}),
         RSAPublicKeyComponents{Bytes{0x00} + m255, 3}},
        {"257-byte modulus without a zero is kept whole", pkcs1(m257, {0x03}), RSAPublicKeyComponents{m257, 3}},
        {"short modulus", pkcs1(m128, e65537), RSAPublicKeyComponents{m128, 65537}},
        {"empty exponent is 0", pkcs1(m128, {}), RSAPublicKeyComponents{m128, 0}},
        {"exponent keeps its low 32 bits", pkcs1(m128, {0x01, 0x02, 0x03, 0x04, 0x05}),
         RSAPublicKeyComponents{m128, 0x02030405}},
        {"bytes after the key are ignored", key + Bytes{0xFF, 0x00, 0x30}, RSAPublicKeyComponents{m256, 65537}},
        {"elements after the exponent are ignored",
         tlv(0x30, tlv(0x02, m128) + tlv(0x02, {0x03}) + tlv(0x05, {})), RSAPublicKeyComponents{m128, 3}},
        {"long-form lengths for short elements",
         {0x30, 0x81, 0x0A, 0x02, 0x81, 0x02, 0x00, 0xC3, 0x02, 0x82, 0x00, 0x01, 0x03},
         RSAPublicKeyComponents{{0xC3}, 3}},
        {"four-byte length field",
         Bytes{0x30, 0x84, 0x00, 0x00, static_cast<uint8_t>(keyContent.size() >> 8),
               static_cast<uint8_t>(keyContent.size())} + keyContent,
         RSAPublicKeyComponents{m256, 65537}},

        {"empty input", {}, std::nullopt},
        {"tag without a length", {0x30}, std::nullopt},
        {"outer element is a SET", tlv(0x31, keyContent), std::nullopt},
        {"indefinite length", Bytes{0x30, 0x80} + keyContent + Bytes{0x00, 0x00}, std::nullopt},
        {"indefinite length on the exponent", tlv(0x30, tlv(0x02, m128) + Bytes{0x02, 0x80}), std::nullopt},
        {"indefinite length on the algorithm identifier", tlv(0x30, Bytes{0x30, 0x80} + tlv(0x03, Bytes{0x00} + key)),
         std::nullopt},
        {"five-byte length field", Bytes{0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x0A} + keyContent, std::nullopt},
        {"127-byte length field", Bytes{0x30, 0xFF, 0x01} + keyContent, std::nullopt},
        {"length bytes missing", {0x30, 0x82, 0x01}, std::nullopt},
        {"outer length past the end", Bytes(key.begin(), key.end() - 1), std::nullopt},
        {"four-byte length far past the end", Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF} + keyContent, std::nullopt},
        {"INTEGER length past the end of the SEQUENCE", tlv(0x30, {0x02, 0x05, 0x01, 0x02}), std::nullopt},
        {"empty SEQUENCE", {0x30, 0x00}, std::nullopt},
        {"modulus is not an INTEGER", tlv(0x30, tlv(0x03, m128) + tlv(0x02, {0x03})), std::nullopt},
        {"exponent is not an INTEGER", tlv(0x30, tlv(0x02, m128) + tlv(0x04, {0x03})), std::nullopt},
        {"exponent missing", tlv(0x30, tlv(0x02, m128)), std::nullopt},
        {"SubjectPublicKeyInfo without its BIT STRING", tlv(0x30, rsaEncryption), std::nullopt},
        {"key in an OCTET STRING", tlv(0x30, rsaEncryption + tlv(0x04, Bytes{0x00} + key)), std::nullopt},
        {"empty BIT STRING", tlv(0x30, rsaEncryption + tlv(0x03, {})), std::nullopt},
        {"wrapped key is not a SEQUENCE", tlv(0x30, rsaEncryption + tlv(0x03, Bytes{0x00} + tlv(0x31, keyContent))),
         std::nullopt},
        {"wrapped key truncated", tlv(0x30, rsaEncryption + tlv(0x03, Bytes{0x00} + Bytes(key.begin(), key.end() - 1))),
         std::nullopt},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(ADBKeyManager::parseRSAPublicKeyDER(c.der), *c.expected);
        } else {
            // If the parser accepts the input, raisedKind returns nothing, which differs from
            // badPublicKey, so a row wrongly accepted fails here.
            EXPECT_EQ(raisedKind([&] { ADBKeyManager::parseRSAPublicKeyDER(c.der); }),
                      ADBKeyError::Kind::badPublicKey);
        }
    }
}

TEST(ParseRSAPublicKeyDER, OpenSSLExportsInBothFormsGiveTheKeysNumbers) {
    // fixture is declared only when KESTRO_KEYS_FIXTURES is defined, so this file needs that
    // macro, which names the folder, in order to compile.
    Key key = decodePrivateKey(fixture("client_key.der"));
    // bigEndian writes no leading zeros, so a sign byte that the DER carries must be gone from the
    // parsed modulus for the two to be equal.
    RSAPublicKeyComponents expected{bigEndian(keyNumber(key, OSSL_PKEY_PARAM_RSA_N).get()), 65537};
    ASSERT_EQ(expected.modulus.size(), 256u);

    EXPECT_EQ(ADBKeyManager::parseRSAPublicKeyDER(publicKeyPKCS1(key)), expected);
    EXPECT_EQ(ADBKeyManager::parseRSAPublicKeyDER(publicKeySPKI(key)), expected);
}

// Checks every field of the blob against OpenSSL's own numbers for the key.
void expectBlobDescribes(const Bytes& blob, const Key& key) {
    BigNumber n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BigNumber e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);

    // The fields are the word count at 0, n0inv at 4, the modulus at 8, rr at 264 and the exponent
    // at 520: 4 + 4 + 256 + 256 + 4 = 524. A failed ASSERT leaves only this function, and the
    // calling test goes on.
    ASSERT_EQ(blob.size(), 524u);
    // 0x40 is 64 words of four bytes. It counts the width of the field, so a 1024-bit key has the
    // same value here.
    EXPECT_EQ(slice(blob, 0, 4), (Bytes{0x40, 0x00, 0x00, 0x00}));
    EXPECT_EQ(slice(blob, 8, 256), littleEndian256(n.get())) << "modulus field";
    // n0inv is minus the inverse of the lowest modulus word modulo 2^32, so their product wraps to
    // -1. For a lowest word of 3 it would be 0x55555555, and 3 times that is 0xFFFFFFFF.
    EXPECT_EQ(uint32_t(wordAt(blob, 4) * wordAt(blob, 8)), 0xFFFFFFFFu) << "n0inv times word 0";

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    BigNumber rr(BN_new(), BN_free);
    // rr is the square of 2^2048, the Montgomery factor for 64 words, reduced by n. The power
    // depends on the field's width and not on the key's, so it is 4096 for the 1024-bit key as
    // well.
    ASSERT_TRUE(BN_set_bit(rr.get(), 4096) && BN_mod(rr.get(), rr.get(), n.get(), context.get()));
    EXPECT_EQ(slice(blob, 264, 256), littleEndian256(rr.get())) << "rr field is not 2^4096 mod n";

    EXPECT_EQ(wordAt(blob, 520), BN_get_word(e.get())) << "exponent field";
}

TEST(AndroidPubkeyBlob, FieldsAgreeWithOpenSSLForFixedAndShortKeys) {
    struct Case {
        const char* name;
        Key key;
    };
    const Case cases[] = {
        {"committed 2048-bit key, exponent 65537", decodePrivateKey(fixture("client_key.der"))},
        {"1024-bit key, exponent 3: zero-padded modulus", generateRSA(1024, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The blob is made from parsed components but checked against c.key itself, so a mistake
        // in either step shows.
        RSAPublicKeyComponents components = ADBKeyManager::parseRSAPublicKeyDER(publicKeyPKCS1(c.key));
        expectBlobDescribes(ADBKeyManager::androidPubkeyBlob(components.modulus, components.exponent), c.key);
    }

    RSAPublicKeyComponents fixed = ADBKeyManager::parseRSAPublicKeyDER(publicKeyPKCS1(cases[0].key));
    Bytes blob = ADBKeyManager::androidPubkeyBlob(fixed.modulus, fixed.exponent);
    // 65537 is 0x00010001. Comparing the bytes themselves fixes their order without going through
    // wordAt.
    EXPECT_EQ(slice(blob, 520, 4), (Bytes{0x01, 0x00, 0x01, 0x00}));
}

TEST(AndroidPubkeyBlob, ModulusLengthAndParity) {
    const Bytes m256 = modulusBytes(256, 0xC5);
    const Bytes m128 = modulusBytes(128, 0xB1);
    Bytes even = m256;
    // The last byte of m256 is 0xE7 and becomes 0xE6, so only the parity changes and not the
    // length.
    even.back() &= 0xFE;

    struct Case {
        const char* name;
        Bytes modulus;
        std::optional<Bytes> expectedModulusBE;  // nothing: badPublicKey
    };
    // What counts is the number of bytes after the leading zeros: 00 00 and 256 bytes fit the
    // field, while 00 01 and 256 bytes are 257 significant bytes and are refused.
    const Case cases[] = {
        {"256 bytes", m256, m256},
        {"leading zeros beyond 256 bytes are dropped", Bytes{0x00, 0x00} + m256, m256},
        {"short modulus is zero-padded", m128, Bytes(128, 0x00) + m128},
        {"257 bytes with a nonzero first byte", Bytes{0x01} + m256, std::nullopt},
        {"nonzero byte behind a leading zero", Bytes{0x00, 0x01} + m256, std::nullopt},
        {"even modulus", even, std::nullopt},
        {"empty modulus", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expectedModulusBE) {
            EXPECT_EQ(raisedKind([&] { ADBKeyManager::androidPubkeyBlob(c.modulus, 65537); }),
                      ADBKeyError::Kind::badPublicKey);
            continue;
        }
        Bytes blob = ADBKeyManager::androidPubkeyBlob(c.modulus, 65537);
        ASSERT_EQ(blob.size(), 524u);
        EXPECT_EQ(wordAt(blob, 0), 64u);
        // The field holds the lowest byte first. For the short modulus, the 128 zeros at the front
        // of the big-endian form therefore end up at the end of the field.
        Bytes reversed(c.expectedModulusBE->rbegin(), c.expectedModulusBE->rend());
        EXPECT_EQ(slice(blob, 8, 256), reversed);
    }
}

}  // namespace
}  // namespace kestro::keys
