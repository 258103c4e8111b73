#include "keys/key_manager.h"

#include "key_test_support.h"
#include "platform/app_dirs.h"
#include "platform/base64.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::keys {
namespace {
using namespace testsupport;
namespace fs = std::filesystem;

// Lets every permission bit through, so that modes can only come from how files are created.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

class ADBKeyManagerStorage : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path settingsFile = dir.path() / "config" / "defaults.json";
    const fs::path dataRoot = dir.path() / "data";
    const fs::path keyFile = dataRoot / "kestro" / "adbkey.p8";
    std::shared_ptr<std::atomic<int>> generated = std::make_shared<std::atomic<int>>(0);

    platform::Settings settings() const { return platform::Settings(settingsFile); }

    ADBKeyManager::KeyGenerator countingGenerator() const {
        return [count = generated] {
            ++*count;
            return ADBKeyManager::generateRSAKey();
        };
    }

    std::unique_ptr<ADBKeyManager> makeManager(std::optional<fs::path> location,
                                               ADBKeyManager::KeyGenerator generator = {}) const {
        return std::make_unique<ADBKeyManager>(settings(), std::move(location),
                                               generator ? std::move(generator) : countingGenerator());
    }
    std::unique_ptr<ADBKeyManager> makeManager() const { return makeManager(keyFile); }

    std::optional<std::string> storedString() const { return settings().string(ADBKeyManager::kSettingsKey); }
    void storeString(const std::string& text) const { settings().setString(ADBKeyManager::kSettingsKey, text); }

    // Both copies hold the same key, and it is the given one.
    void expectBothCopiesHold(const Key& key) const {
        auto fileBytes = readFile(keyFile);
        ASSERT_TRUE(fileBytes.has_value()) << "key file missing";
        EXPECT_EQ(storedString(), platform::base64Encode(*fileBytes));
        EXPECT_TRUE(sameKey(decodePrivateKey(*fileBytes), key));
        EXPECT_EQ(permissions(keyFile), 0600);
    }
};

TEST_F(ADBKeyManagerStorage, FirstStartMakesOneRSA2048KeyAndStoresItPrivately) {
    ScopedUmask openUmask(0);
    Key key = makeManager()->privateKey();

    ASSERT_TRUE(key);
    EXPECT_EQ(generated->load(), 1);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    expectBothCopiesHold(key);
    // The file is the bare PKCS#1 structure, byte for byte what OpenSSL writes for the key.
    EXPECT_EQ(readFile(keyFile), privateKeyPKCS1(key));
    EXPECT_EQ(permissions(dataRoot), 0700);
    EXPECT_EQ(permissions(keyFile.parent_path()), 0700);
}

TEST_F(ADBKeyManagerStorage, SecondCallKeepsTheKeyWithoutTouchingStorage) {
    auto manager = makeManager();
    Key first = manager->privateKey();
    fs::remove(keyFile);
    settings().remove(ADBKeyManager::kSettingsKey);

    Key second = manager->privateKey();

    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(generated->load(), 1);
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(storedString().has_value());
}

TEST_F(ADBKeyManagerStorage, KeyFileWinsOverADifferentSettingsCopy) {
    Key fileKey = decodePrivateKey(fixture("client_key.der"));
    Key kSettingsKey = generateRSA(2048, 65537);
    writeFile(keyFile, privateKeyPKCS1(fileKey));
    std::string settingsCopy = platform::base64Encode(privateKeyPKCS1(kSettingsKey));
    storeString(settingsCopy);

    Key key = makeManager()->privateKey();

    EXPECT_TRUE(sameKey(key, fileKey));
    EXPECT_EQ(generated->load(), 0);
    EXPECT_EQ(storedString(), settingsCopy);
    EXPECT_EQ(readFile(keyFile), privateKeyPKCS1(fileKey));
}

TEST_F(ADBKeyManagerStorage, UnusableKeyFileGivesWayToTheSettingsCopyAndIsRemoved) {
    Key fixed = decodePrivateKey(fixture("client_key.der"));
    Bytes fixedDER = privateKeyPKCS1(fixed);
    const std::string settingsCopy = platform::base64Encode(fixedDER);

    struct Case {
        const char* name;
        std::optional<Bytes> file;  // nothing: no file at all
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"empty file", Bytes{}},
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}},
        {"truncated key", Bytes(fixedDER.begin(), fixedDER.end() - 1)},
        {"public key only", publicKeyPKCS1(fixed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(keyFile);
        if (c.file) writeFile(keyFile, *c.file);
        storeString(settingsCopy);

        Key key = makeManager()->privateKey();

        EXPECT_TRUE(sameKey(key, fixed));
        EXPECT_FALSE(fs::exists(keyFile));
        EXPECT_EQ(storedString(), settingsCopy);
    }
    EXPECT_EQ(generated->load(), 0);
}

// A key file that is there but cannot be read may hold the very key the TVs allowed: it is never
// deleted or replaced. (The file is a folder here, since root reads any file whatever its mode.)
TEST_F(ADBKeyManagerStorage, AKeyFileThatCannotBeReadIsKeptAndReported) {
    fs::create_directories(keyFile);
    try {
        makeManager()->privateKey();
        ADD_FAILURE() << "a key was made";
    } catch (const ADBKeyError& e) {
        EXPECT_EQ(e.kind(), ADBKeyError::Kind::keyFileUnreadable);
        EXPECT_EQ(e.errorDescription(), "读不了密钥文件 adbkey.p8（Is a directory）");
    }
    EXPECT_TRUE(fs::is_directory(keyFile)) << "kept";
    EXPECT_EQ(generated->load(), 0);
    EXPECT_FALSE(storedString());

    Key fixed = decodePrivateKey(fixture("client_key.der"));
    storeString(platform::base64Encode(privateKeyPKCS1(fixed)));
    EXPECT_TRUE(sameKey(makeManager()->privateKey(), fixed)) << "the settings copy serves meanwhile";
    EXPECT_TRUE(fs::is_directory(keyFile));
}

TEST_F(ADBKeyManagerStorage, BothCopiesUnusableGiveANewKeyInBoth) {
    Key fixed = decodePrivateKey(fixture("client_key.der"));
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x00};

    struct Case {
        const char* name;
        std::optional<Bytes> file;
        std::optional<std::string> settingsCopy;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"no file, text outside the Base64 alphabet", std::nullopt, "MIIE!not*base64"},
        {"garbage file, Base64 of garbage", garbage, platform::base64Encode(garbage)},
        {"empty file, empty text", Bytes{}, ""},
        {"garbage file, Base64 of a public key", garbage, platform::base64Encode(publicKeyPKCS1(fixed))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(keyFile);
        settings().remove(ADBKeyManager::kSettingsKey);
        if (c.file) writeFile(keyFile, *c.file);
        if (c.settingsCopy) storeString(*c.settingsCopy);
        int before = generated->load();

        Key key = makeManager()->privateKey();

        EXPECT_EQ(generated->load(), before + 1);
        expectBothCopiesHold(key);
        // The next start finds the new key.
        EXPECT_TRUE(sameKey(makeManager()->privateKey(), key));
        EXPECT_EQ(generated->load(), before + 1);
    }
}

TEST_F(ADBKeyManagerStorage, WithoutADataFolderTheSettingsCopyCarriesTheKey) {
    Key key = makeManager(std::nullopt)->privateKey();
    ASSERT_TRUE(storedString().has_value());
    EXPECT_FALSE(fs::exists(dataRoot));

    Key nextStart = makeManager(std::nullopt)->privateKey();

    EXPECT_TRUE(sameKey(nextStart, key));
    EXPECT_EQ(generated->load(), 1);
}

TEST_F(ADBKeyManagerStorage, GenerationFailureCarriesOpenSSLsReasonOrMinusOne) {
    struct Case {
        const char* name;
        std::function<void()> leaveReason;
        int32_t code;
        std::string description;
    };
    const Case cases[] = {
        {"no reason queued", [] {}, -1, "生成密钥失败（-1）"},
        {"reason queued", [] { ERR_raise(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL); }, RSA_R_KEY_SIZE_TOO_SMALL,
         "生成密钥失败（" + std::to_string(RSA_R_KEY_SIZE_TOO_SMALL) + "）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager(keyFile, [&c]() -> Key {
            c.leaveReason();
            return nullptr;
        });
        // Earlier work on this thread left an error behind; it is not the generator's reason.
        ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
        try {
            manager->privateKey();
            ADD_FAILURE() << "privateKey() returned without a key to return";
        } catch (const ADBKeyError& error) {
            EXPECT_EQ(error, ADBKeyError::generateFailed(c.code));
            EXPECT_EQ(error.errorDescription(), c.description);
            EXPECT_STREQ(error.what(), c.description.c_str());
        }
        EXPECT_FALSE(fs::exists(keyFile));
        EXPECT_FALSE(storedString().has_value());
    }
}

TEST_F(ADBKeyManagerStorage, FailedGenerationIsTriedAgainAndPassesThroughEveryUse) {
    std::atomic<bool> refuse = true;
    auto manager = makeManager(keyFile, [&refuse, generator = countingGenerator()]() -> Key {
        return refuse ? nullptr : generator();
    });

    EXPECT_EQ(manager->keyFingerprint(), "未知");
    EXPECT_THROW(manager->publicKeyText(), ADBKeyError);
    try {
        manager->sign(Bytes(20, 0x5A));
        ADD_FAILURE() << "sign() without a key succeeded";
    } catch (const ADBKeyError& error) {
        EXPECT_EQ(error, ADBKeyError::generateFailed(-1));
    }

    refuse = false;
    Key key = manager->privateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(generated->load(), 1);
    expectBothCopiesHold(key);
}

TEST_F(ADBKeyManagerStorage, KeyThatCannotBeExportedServesThisProcessOnly) {
    // An Ed25519 key has no PKCS#1 form: nothing can be stored, and it is no RSA key to sign or
    // describe with.
    auto manager = makeManager(keyFile, []() -> Key {
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    });

    Key key = manager->privateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(manager->privateKey().get(), key.get());
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(storedString().has_value());

    try {
        manager->publicKeyText();
        ADD_FAILURE() << "publicKeyText() succeeded";
    } catch (const ADBKeyError& error) {
        EXPECT_EQ(error, ADBKeyError::publicKeyFailed());
        EXPECT_EQ(error.errorDescription(), "读取公钥失败");
    }
    EXPECT_EQ(manager->keyFingerprint(), "未知");
    try {
        manager->sign(Bytes(20, 0x5A));
        ADD_FAILURE() << "sign() succeeded";
    } catch (const ADBKeyError& error) {
        EXPECT_EQ(error.kind(), ADBKeyError::Kind::signFailed);
        EXPECT_EQ(error.errorDescription(), "签名失败（" + std::to_string(error.code()) + "）");
    }
}

TEST_F(ADBKeyManagerStorage, ConcurrentFirstCallsMakeOneKey) {
    auto manager = makeManager();
    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<std::future<Key>> results;
    for (int i = 0; i < threads; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return manager->privateKey();
        }));
    }

    std::vector<Key> keys;
    for (int i = 0; i < threads; ++i) {
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "waited 60 s for privateKey() on thread " << i;
        keys.push_back(results[i].get());
    }
    EXPECT_EQ(generated->load(), 1);
    for (const Key& key : keys) EXPECT_EQ(key.get(), keys.front().get());
    expectBothCopiesHold(keys.front());
}

TEST_F(ADBKeyManagerStorage, SharedInstanceUsesTheStandardSettingsAndDataFolder) {
    platform::AppDirs::setOverride(dir.path() / "config", dataRoot);
    ADBKeyManager& shared = ADBKeyManager::shared();
    platform::AppDirs::setOverride(std::nullopt, std::nullopt);

    EXPECT_EQ(&ADBKeyManager::shared(), &shared);
    EXPECT_EQ(shared.keyFileURL(), dataRoot / "adbkey.p8");
    Key key = shared.privateKey();
    auto fileBytes = readFile(dataRoot / "adbkey.p8");
    ASSERT_TRUE(fileBytes.has_value());
    EXPECT_EQ(settings().string(ADBKeyManager::kSettingsKey), platform::base64Encode(*fileBytes));
}

}  // namespace
}  // namespace kestro::keys
