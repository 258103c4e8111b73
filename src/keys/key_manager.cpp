#include "keys/key_manager.h"

#include "keys/key_file.h"
#include "keys/md5_fingerprint.h"
#include "keys/openssl_support.h"
#include "platform/app_dirs.h"
#include "platform/base64.h"
#include "platform/little_endian.h"

#include <cerrno>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kestro::keys {
namespace {

using PkeyContext = openssl::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EncoderContext = openssl::Handle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using Params = openssl::Handle<OSSL_PARAM, OSSL_PARAM_free>;
using openssl::lastErrorCode;

ADBKeyManager::Key adopt(EVP_PKEY* key) { return ADBKeyManager::Key(key, EVP_PKEY_free); }

// Holds an error-queue mark so that failures which are expected and swallowed (a stored key that
// does not import, a fingerprint that falls back) leave nothing behind for a later status code.
class ErrorQueueMark {
public:
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// The key's own DER structure: RSAPrivateKey for a key pair, RSAPublicKey for a public key.
std::optional<SecretBytes> exportTypeSpecificDER(const EVP_PKEY* key, int selection) {
    EncoderContext context(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", "type-specific", nullptr));
    if (!context || OSSL_ENCODER_CTX_get_num_encoders(context.get()) == 0) return std::nullopt;
    unsigned char* data = nullptr;
    size_t size = 0;
    if (OSSL_ENCODER_to_data(context.get(), &data, &size) != 1 || data == nullptr) return std::nullopt;
    SecretBytes bytes(std::span<const uint8_t>(data, size));
    OPENSSL_clear_free(data, size);
    return bytes;
}

// A key object that carries only the public half of the given key.
ADBKeyManager::Key copyPublicKey(EVP_PKEY* key) {
    OSSL_PARAM* raw = nullptr;
    if (EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &raw) != 1) return nullptr;
    Params params(raw);
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EVP_PKEY* publicKey = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &publicKey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return adopt(publicKey);
}

std::optional<std::filesystem::path> standardKeyFileURL() {
    if (auto dataDir = platform::AppDirs::dataDir()) return *dataDir / "adbkey.p8";
    return std::nullopt;
}

std::string describeKeyFileProblem(int32_t problem) {
    switch (static_cast<ADBKeyError::FileProblem>(problem)) {
        case ADBKeyError::FileProblem::symbolicLink: return "它是符号链接";
        case ADBKeyError::FileProblem::notRegularFile: return "它不是普通文件";
        case ADBKeyError::FileProblem::tooLarge: return "文件太大，不会是密钥";
        case ADBKeyError::FileProblem::readableByOthers: return "别人也能读它，请用 chmod 600 改好后再试";
    }
    return {};
}

std::string describe(ADBKeyError::Kind kind, int32_t code, const std::filesystem::path& path,
                     const std::filesystem::path& asidePath) {
    switch (kind) {
        case ADBKeyError::Kind::generateFailed: return "生成密钥失败（" + std::to_string(code) + "）";
        case ADBKeyError::Kind::signFailed: return "签名失败（" + std::to_string(code) + "）";
        case ADBKeyError::Kind::publicKeyFailed: return "读取公钥失败";
        case ADBKeyError::Kind::badPublicKey: return "公钥格式不对";
        case ADBKeyError::Kind::keyFileUnreadable:
            return "读不了密钥文件 " + path.string() + "（" + std::strerror(code) + "）";
        case ADBKeyError::Kind::keyFileRefused:
            return "密钥文件 " + path.string() + " 不能用：" + describeKeyFileProblem(code);
        case ADBKeyError::Kind::keyFileWriteFailed:
            return "保存密钥文件 " + path.string() + " 失败（" + std::strerror(code) + "）";
        case ADBKeyError::Kind::keyFileSetAside:
            return "密钥文件 " + path.string() + " 里没有能用的钥匙，已改名为 " + asidePath.string() +
                   " 留着。换了新钥匙，电视会再次询问是否允许 USB 调试";
    }
    return {};
}

}  // namespace

ADBKeyError::ADBKeyError(Kind kind, int32_t code, std::filesystem::path path, std::filesystem::path asidePath)
    : kind_(kind),
      code_(code),
      path_(std::move(path)),
      asidePath_(std::move(asidePath)),
      description_(describe(kind_, code_, path_, asidePath_)) {}

ADBKeyManager& ADBKeyManager::shared() {
    static ADBKeyManager manager(platform::Settings::standard(), standardKeyFileURL());
    return manager;
}

ADBKeyManager::ADBKeyManager(platform::Settings settings, std::optional<std::filesystem::path> keyFileURL,
                             KeyGenerator generator)
    : settings_(std::move(settings)),
      keyFileURL_(std::move(keyFileURL)),
      generator_(generator ? std::move(generator) : KeyGenerator(&ADBKeyManager::generateRSAKey)) {
    // On its first use OpenSSL would read the system's configuration file and load the text of all
    // its error reasons, close to a millisecond each that every short command pays. Nothing in the
    // file bears on this key: the key's algorithm, size and padding are fixed by the protocol, and
    // only the built-in default provider is used. Errors are reported by their reason code, never
    // by OpenSSL's text. (A process that has already started OpenSSL keeps what it has; this call
    // then does nothing.)
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

ADBKeyManager::Key ADBKeyManager::privateKey() {
    std::lock_guard lock(mutex_);
    if (!cachedPrivateKey_) cachedPrivateKey_ = loadOrMakeKey();
    return cachedPrivateKey_;
}

std::optional<ADBKeyError> ADBKeyManager::takeNotice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
}

ADBKeyManager::Key ADBKeyManager::loadOrMakeKey() {
    if (!keyFileURL_) {
        // Nowhere to keep a key: a settings copy serves where it is, or a new key this process.
        if (Key key = keyFromSettingsCopy()) return key;
        ERR_clear_error();
        if (Key key = generator_()) return key;
        int32_t code = lastErrorCode();
        ERR_clear_error();
        throw ADBKeyError::generateFailed(code);
    }

    // A file that cannot be read, or that is refused, raises here and is left as it is.
    if (std::optional<SecretBytes> bytes = readKeyFile(*keyFileURL_)) {
        if (Key key = importKey(bytes->span())) {
            retireSettingsCopy(bytes->span());
            return key;
        }
        // Not a key, yet perhaps the remains of the one the TVs know: it is kept under another
        // name, and a new key can take the file's place.
        notice_ = ADBKeyError::keyFileSetAside(*keyFileURL_, setKeyFileAside(*keyFileURL_, "bad"));
    }

    std::optional<std::string> text = storedKeyText();
    if (text) {
        std::optional<std::vector<uint8_t>> decoded = platform::base64Decode(*text);
        SecretBytes bytes(decoded ? std::span<const uint8_t>(*decoded) : std::span<const uint8_t>());
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        OPENSSL_cleanse(text->data(), text->size());
        if (Key key = importKey(bytes.span())) {
            // Moved, not copied: the file first, so that the key is never only in memory.
            if (!writeKeyFile(*keyFileURL_, bytes.span())) {
                // Another process stored a key meanwhile; that one is the key from now on.
                if (std::optional<SecretBytes> stored = readKeyFile(*keyFileURL_)) {
                    if (Key storedKey = importKey(stored->span())) {
                        retireSettingsCopy(stored->span());
                        return storedKey;
                    }
                }
                throw ADBKeyError::keyFileWriteFailed(*keyFileURL_, EEXIST);
            }
            removeSettingsCopy();
            return key;
        }
        retireSettingsCopy({});
    }

    // The generator's reason is read from the error queue, so older entries must not be taken for it.
    ERR_clear_error();
    Key key = generator_();
    if (!key) {
        int32_t code = lastErrorCode();
        ERR_clear_error();
        throw ADBKeyError::generateFailed(code);
    }
    std::optional<SecretBytes> exported;
    {
        ErrorQueueMark mark;
        exported = exportTypeSpecificDER(key.get(), EVP_PKEY_KEYPAIR);
    }
    // Without its bytes the key still serves this process; the next start makes another one.
    if (!exported) return key;
    if (!writeKeyFile(*keyFileURL_, exported->span())) {
        // Another process made and stored its key first: every process goes on with that one.
        if (std::optional<SecretBytes> stored = readKeyFile(*keyFileURL_)) {
            if (Key storedKey = importKey(stored->span())) return storedKey;
        }
        throw ADBKeyError::keyFileWriteFailed(*keyFileURL_, EEXIST);
    }
    return key;
}

ADBKeyManager::Key ADBKeyManager::keyFromSettingsCopy() {
    std::optional<std::string> text = storedKeyText();
    if (!text) return nullptr;
    std::optional<std::vector<uint8_t>> decoded = platform::base64Decode(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!decoded) return nullptr;
    Key key = importKey(*decoded);
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

// The settings copy leaves the settings once the key file holds the key. A copy of the same key
// simply goes; anything else in the entry (another key, bytes that are no key) may still be key
// material somebody needs, so it is written beside the key file first.
void ADBKeyManager::retireSettingsCopy(std::span<const uint8_t> fileBytes) {
    std::optional<std::string> text = storedKeyText();
    if (!text) return;
    std::optional<std::vector<uint8_t>> decoded = platform::base64Decode(*text);
    const bool sameKey = decoded && decoded->size() == fileBytes.size() &&
                         CRYPTO_memcmp(decoded->data(), fileBytes.data(), fileBytes.size()) == 0;
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    if (!sameKey) {
        keepKeyBytesAside(*keyFileURL_, "settings",
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    }
    OPENSSL_cleanse(text->data(), text->size());
    removeSettingsCopy();
}

// A settings store that cannot be read or written keeps its copy until a later start removes it;
// the key itself is safe in its file by then, so the failure ends here.
void ADBKeyManager::removeSettingsCopy() {
    try {
        settings_.remove(kSettingsKey);
    } catch (const std::exception&) {
    }
}

std::optional<std::string> ADBKeyManager::storedKeyText() const {
    try {
        return settings_.string(kSettingsKey);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ADBKeyManager::Key ADBKeyManager::importKey(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    // The key's outer SEQUENCE says how long it is. Bytes after it (a line break that an editor
    // added) are not part of the key, and OpenSSL's reader would refuse the key for them.
    if (bytes.size() >= 4 && bytes[0] == 0x30) {
        size_t length = 0;
        if (bytes[1] < 0x80) length = 2 + bytes[1];
        else if (bytes[1] == 0x81) length = 3 + bytes[2];
        else if (bytes[1] == 0x82) length = 4 + (size_t(bytes[2]) << 8 | bytes[3]);
        if (length > 0 && length < bytes.size()) bytes = bytes.first(length);
    }
    ErrorQueueMark mark;
    const unsigned char* data = bytes.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(bytes.size()));
    return key != nullptr ? adopt(key) : nullptr;
}

ADBKeyManager::Key ADBKeyManager::generateRSAKey() {
    unsigned int bits = 2048;
    unsigned int publicExponent = 65537;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &publicExponent),
        OSSL_PARAM_construct_end(),
    };
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_CTX_set_params(context.get(), params) != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1)
        return nullptr;
    return adopt(key);
}

std::vector<uint8_t> ADBKeyManager::sign(std::span<const uint8_t> token) {
    // A device sends a SHA-1-sized token; OpenSSL would refuse any other size as well, but the
    // reason is clearer here.
    constexpr size_t kTokenSize = 20;
    Key key = privateKey();
    std::lock_guard lock(signMutex_);
    auto fail = [] {
        int32_t code = lastErrorCode();
        ERR_clear_error();
        return ADBKeyError::signFailed(code);
    };
    if (token.size() != kTokenSize) throw ADBKeyError::signFailed(-1);
    if (!signContext_) {
        // PKCS #1 v1.5 with the SHA-1 DigestInfo in front of the token: what a device checks.
        std::shared_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                              EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1)
            throw fail();
        signContext_ = std::move(context);
    }
    size_t size = 0;
    if (EVP_PKEY_sign(signContext_.get(), nullptr, &size, token.data(), token.size()) != 1) throw fail();
    std::vector<uint8_t> signature(size);
    if (EVP_PKEY_sign(signContext_.get(), signature.data(), &size, token.data(), token.size()) != 1) throw fail();
    signature.resize(size);
    return signature;
}

void ADBKeyManager::prepareToSign() noexcept {
    try {
        const std::array<uint8_t, 20> throwaway{};
        sign(throwaway);
    } catch (const std::exception&) {
    }
}

RSAPublicKeyComponents ADBKeyManager::parseRSAPublicKeyDER(std::span<const uint8_t> der) {
    // Both readers work on one byte array and one position; stepping into an element makes its
    // content the array and starts the position over.
    std::vector<uint8_t> bytes(der.begin(), der.end());
    size_t position = 0;

    auto readLength = [&]() -> size_t {
        if (position >= bytes.size()) throw ADBKeyError::badPublicKey();
        uint8_t first = bytes[position++];
        if ((first & 0x80) == 0) return first;
        size_t count = first & 0x7F;
        // 0x80 is the indefinite form, which DER does not allow; more than four bytes cannot be a
        // length that fits this key.
        if (count < 1 || count > 4 || bytes.size() - position < count) throw ADBKeyError::badPublicKey();
        size_t length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[position++];
        return length;
    };
    auto readTLV = [&]() -> std::pair<uint8_t, std::vector<uint8_t>> {
        if (position >= bytes.size()) throw ADBKeyError::badPublicKey();
        uint8_t tag = bytes[position++];
        size_t length = readLength();
        if (length > bytes.size() - position) throw ADBKeyError::badPublicKey();
        auto start = bytes.begin() + static_cast<std::ptrdiff_t>(position);
        std::vector<uint8_t> content(start, start + static_cast<std::ptrdiff_t>(length));
        position += length;
        return {tag, std::move(content)};
    };
    auto stepInto = [&](std::vector<uint8_t> content) {
        bytes = std::move(content);
        position = 0;
    };

    auto sequence = readTLV();
    if (sequence.first != 0x30) throw ADBKeyError::badPublicKey();
    stepInto(std::move(sequence.second));

    if (!bytes.empty() && bytes[0] == 0x30) {
        // SubjectPublicKeyInfo: the algorithm identifier, then the RSAPublicKey in a BIT STRING.
        readTLV();
        auto bitString = readTLV();
        if (bitString.first != 0x03 || bitString.second.empty()) throw ADBKeyError::badPublicKey();
        stepInto(std::vector<uint8_t>(bitString.second.begin() + 1, bitString.second.end()));
        auto rsaPublicKey = readTLV();
        if (rsaPublicKey.first != 0x30) throw ADBKeyError::badPublicKey();
        stepInto(std::move(rsaPublicKey.second));
    }

    auto modulus = readTLV();
    auto exponent = readTLV();
    if (modulus.first != 0x02 || exponent.first != 0x02) throw ADBKeyError::badPublicKey();

    RSAPublicKeyComponents result;
    // A positive INTEGER whose top bit is set carries one 0x00 in front of its magnitude.
    auto modulusStart = modulus.second.begin();
    if (!modulus.second.empty() && modulus.second.front() == 0x00) ++modulusStart;
    result.modulus.assign(modulusStart, modulus.second.end());
    for (uint8_t byte : exponent.second) result.exponent = result.exponent * 256u + byte;
    return result;
}

std::vector<uint8_t> ADBKeyManager::androidPubkeyBlob(std::span<const uint8_t> modulusBE, uint32_t exponent) {
    constexpr size_t modulusSize = 256;
    constexpr size_t wordCount = modulusSize / 4;

    // Only zero bytes may stand beyond the 2048 bits of the modulus.
    size_t start = 0;
    while (modulusBE.size() - start > modulusSize) {
        if (modulusBE[start] != 0) throw ADBKeyError::badPublicKey();
        ++start;
    }
    std::vector<uint8_t> modulus(modulusSize - (modulusBE.size() - start), 0);
    modulus.insert(modulus.end(), modulusBE.begin() + static_cast<std::ptrdiff_t>(start), modulusBE.end());

    std::array<uint32_t, wordCount> n{};
    for (size_t i = 0; i < wordCount; ++i) {
        const uint8_t* word = &modulus[modulusSize - 4 - 4 * i];
        n[i] = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | uint32_t(word[3]);
    }
    // Montgomery arithmetic on the device needs an odd modulus; an even one is no RSA modulus.
    if ((n[0] & 1) == 0) throw ADBKeyError::badPublicKey();

    // Newton's iteration doubles the number of correct low bits of the inverse at each step; the
    // last step is folded into the negation.
    uint32_t w0 = n[0];
    uint32_t x = 2 - w0;
    for (int i = 0; i < 3; ++i) x = x * (2 - w0 * x);
    uint32_t n0inv = x * (w0 * x - 2);

    // R² mod n with R = 2^2048, by doubling 1 for 4096 bits and reducing after every doubling. The
    // 65th word holds the bit that a doubling carries out of the top of the modulus.
    std::array<uint32_t, wordCount + 1> r{};
    r[0] = 1;
    for (int step = 0; step < 4096; ++step) {
        uint32_t carry = 0;
        for (uint32_t& word : r) {
            uint32_t next = word >> 31;
            word = word << 1 | carry;
            carry = next;
        }
        bool subtract = r[wordCount] != 0;
        if (!subtract) {
            subtract = true;
            for (size_t i = wordCount; i-- > 0;) {
                if (r[i] != n[i]) {
                    subtract = r[i] > n[i];
                    break;
                }
            }
        }
        if (subtract) {
            uint32_t borrow = 0;
            for (size_t i = 0; i <= wordCount; ++i) {
                uint64_t subtrahend = uint64_t(i < wordCount ? n[i] : 0) + borrow;
                borrow = uint64_t(r[i]) < subtrahend ? 1 : 0;
                r[i] = static_cast<uint32_t>(uint64_t(r[i]) - subtrahend);
            }
        }
    }

    std::vector<uint8_t> blob;
    blob.reserve(4 * (3 + 2 * wordCount));
    platform::appendUint32LE(blob, static_cast<uint32_t>(wordCount));
    platform::appendUint32LE(blob, n0inv);
    for (uint32_t word : n) platform::appendUint32LE(blob, word);
    for (size_t i = 0; i < wordCount; ++i) platform::appendUint32LE(blob, r[i]);
    platform::appendUint32LE(blob, exponent);
    return blob;
}

std::string ADBKeyManager::publicKeyText() {
    Key key = privateKey();
    std::optional<SecretBytes> der;  // only the public half, but one export function serves both
    {
        ErrorQueueMark mark;
        if (Key publicKey = copyPublicKey(key.get())) der = exportTypeSpecificDER(publicKey.get(), EVP_PKEY_PUBLIC_KEY);
    }
    if (!der) throw ADBKeyError::publicKeyFailed();
    RSAPublicKeyComponents components = parseRSAPublicKeyDER(der->span());
    std::vector<uint8_t> blob = androidPubkeyBlob(components.modulus, components.exponent);
    return platform::base64Encode(blob) + " kestro@ios";
}

std::string ADBKeyManager::keyFingerprint() {
    std::string text;
    try {
        text = publicKeyText();
    } catch (const std::exception&) {
        return "未知";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1 || digestSize < 4) {
        ERR_clear_error();
        return "未知";
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return hex;
}

std::string ADBKeyManager::tvKeyFingerprint() {
    try {
        return publicKeyMD5Fingerprint(publicKeyText()).value_or("未知");
    } catch (const std::exception&) {
        return "未知";
    }
}

}  // namespace kestro::keys
