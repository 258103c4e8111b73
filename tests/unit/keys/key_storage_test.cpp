/*
 * Checks where a key manager finds its private key, where it puts a new one and what it does when
 * either fails. The expected order is the key file first, then a copy in the settings, then the
 * generator; the result is kept in memory and, where there is a place for it, in a private file.
 * The tests prepare files and settings in a temporary directory, start a manager and look at the
 * key, the disk and a count of generated keys. A new manager over the same paths stands for the
 * next start of the program.
 */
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
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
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
    // umask sets the new mask and returns the old one, which is kept for the destructor. The mask
    // belongs to the whole process, so files made by other threads are affected too.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    // A copy would put the old mask back a second time, possibly while another one is meant to
    // hold.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Nothing is stored at the start: each test writes the file or the settings copy it needs.
// Managers get the counting generator unless a test passes its own, so generated tells whether a
// key was loaded or made.
class ADBKeyManagerStorage : public ::testing::Test {
protected:
    // The paths below are built from dir, and members are initialised in the order they are
    // declared, so it has to come first.
    TempDir dir;
    const fs::path settingsFile = dir.path() / "config" / "defaults.json";
    const fs::path dataRoot = dir.path() / "data";
    const fs::path keyFile = dataRoot / "kestro" / "adbkey.p8";
    // Shared, so that the generators handed to the managers count into the same number that the
    // test reads, even from several threads.
    std::shared_ptr<std::atomic<int>> generated = std::make_shared<std::atomic<int>>(0);

    // Each call makes a new object over the same file, so what a test stores reaches a manager
    // through the file, as between two processes.
    platform::Settings settings() const { return platform::Settings(settingsFile); }

    ADBKeyManager::KeyGenerator countingGenerator() const {
        // The lambda holds its own share of the counter and does not refer to the fixture.
        return [count = generated] {
            ++*count;
            return ADBKeyManager::generateRSAKey();
        };
    }

    // A location of std::nullopt stands for a machine without a data folder. An empty generator is
    // replaced by the counting one.
    std::unique_ptr<ADBKeyManager> makeManager(std::optional<fs::path> location,
                                               ADBKeyManager::KeyGenerator generator = {}) const {
        return std::make_unique<ADBKeyManager>(settings(), std::move(location),
                                               generator ? std::move(generator) : countingGenerator());
    }
    std::unique_ptr<ADBKeyManager> makeManager() const { return makeManager(keyFile); }

    std::optional<std::string> storedString() const { return settings().string(ADBKeyManager::kSettingsKey); }
    void storeString(const std::string& text) const { settings().setString(ADBKeyManager::kSettingsKey, text); }

    // The key file holds the given key, privately, and the settings hold no copy of it.
    void expectKeyFileHolds(const Key& key) const {
        auto fileBytes = readFile(keyFile);
        // A failed ASSERT leaves only this helper; the calling test goes on after it.
        ASSERT_TRUE(fileBytes.has_value()) << "key file missing";
        EXPECT_TRUE(sameKey(decodePrivateKey(*fileBytes), key));
        EXPECT_EQ(permissions(keyFile), 0600);
        EXPECT_FALSE(storedString().has_value());
        auto settingsText = readFile(settingsFile);
        if (settingsText) {
            std::string text(settingsText->begin(), settingsText->end());
            // The whole settings text is searched, so a copy of the key stored under some other
            // setting would be found as well.
            EXPECT_EQ(text.find(platform::base64Encode(*fileBytes)), std::string::npos) << "the key is in the settings";
        }
    }

    // The files beside the key file whose names start with "adbkey.p8.<label>-".
    std::vector<fs::path> asideFiles(const std::string& label) const {
        std::vector<fs::path> found;
        // directory_iterator throws when the folder is missing, and some tests look before
        // anything has been stored.
        if (!fs::exists(keyFile.parent_path())) return found;
        for (const auto& entry : fs::directory_iterator(keyFile.parent_path())) {
            if (entry.path().filename().string().starts_with("adbkey.p8." + label + "-")) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(ADBKeyManagerStorage, FirstStartMakesOneRSA2048KeyAndStoresItPrivately) {
    ScopedUmask openUmask(0);
    Key key = makeManager()->privateKey();

    ASSERT_TRUE(key);
    EXPECT_EQ(generated->load(), 1);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    // Starting from null makes OpenSSL allocate the number, which then belongs to the caller and
    // has to be freed.
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    expectKeyFileHolds(key);
    // The file is the bare PKCS#1 structure, byte for byte what OpenSSL writes for the key.
    EXPECT_EQ(readFile(keyFile), privateKeyPKCS1(key));
    // Both folders are made on the way to the key file, and each must be closed to others, not
    // only the innermost one.
    EXPECT_EQ(permissions(dataRoot), 0700);
    EXPECT_EQ(permissions(keyFile.parent_path()), 0700);
}

TEST_F(ADBKeyManagerStorage, SecondCallKeepsTheKeyWithoutTouchingStorage) {
    auto manager = makeManager();
    Key first = manager->privateKey();
    // With the file and the settings copy gone, a manager that looked at storage again would have
    // to make a second key. The same pointer and a count of 1 show that it answered from memory.
    fs::remove(keyFile);
    settings().remove(ADBKeyManager::kSettingsKey);

    Key second = manager->privateKey();

    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(generated->load(), 1);
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_FALSE(storedString().has_value());
}

// A key file wins over a settings copy; the copy leaves the settings, and only a copy of the same
// key leaves without a trace: anything else is kept beside the key file.
TEST_F(ADBKeyManagerStorage, KeyFileWinsAndTheSettingsCopyLeavesTheSettings) {
    Key fileKey = decodePrivateKey(fixture("client_key.der"));
    writeFile(keyFile, privateKeyPKCS1(fileKey));
    struct Case {
        const char* name;
        std::string settingsCopy;
        bool keptAside;
    };
    const Case cases[] = {
        {"the same key", platform::base64Encode(privateKeyPKCS1(fileKey)), false},
        {"another key", platform::base64Encode(privateKeyPKCS1(generateRSA(2048, 65537))), true},
        {"no key at all", "MIIE!not*base64", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the previous case are removed first, so that the count of one below
        // belongs to this case.
        for (const fs::path& file : asideFiles("settings")) fs::remove(file);
        storeString(c.settingsCopy);

        // Each case needs a new manager, since one that already holds its key would not look at
        // the settings again.
        Key key = makeManager()->privateKey();

        EXPECT_TRUE(sameKey(key, fileKey));
        expectKeyFileHolds(fileKey);
        auto aside = asideFiles("settings");
        if (c.keptAside) {
            ASSERT_EQ(aside.size(), 1u);
            // The copy is kept as the text that stood in the settings, not decoded, so text that
            // holds no key survives too.
            EXPECT_EQ(readFile(aside[0]), Bytes(c.settingsCopy.begin(), c.settingsCopy.end()));
            EXPECT_EQ(permissions(aside[0]), 0600);
        } else {
            EXPECT_TRUE(aside.empty());
        }
    }
    // The other key above comes from generateRSA in the test support, which does not count here.
    EXPECT_EQ(generated->load(), 0);
}

// An earlier version kept a copy of the key in the settings: it moves into the key file once.
TEST_F(ADBKeyManagerStorage, SettingsCopyMovesIntoTheKeyFile) {
    ScopedUmask openUmask(0);
    Key fixed = decodePrivateKey(fixture("client_key.der"));
    storeString(platform::base64Encode(privateKeyPKCS1(fixed)));

    Key key = makeManager()->privateKey();

    EXPECT_TRUE(sameKey(key, fixed));
    expectKeyFileHolds(fixed);
    EXPECT_EQ(readFile(keyFile), privateKeyPKCS1(fixed));
    // expectKeyFileHolds has shown that the settings copy is gone, so this second manager can have
    // the key only from the file.
    EXPECT_TRUE(sameKey(makeManager()->privateKey(), fixed)) << "the next start finds it in the file";
    EXPECT_EQ(generated->load(), 0);
}

// A key file with bytes after the key (a line break an editor added) still holds the key.
TEST_F(ADBKeyManagerStorage, BytesAfterTheKeyInItsFileDoNotHideIt) {
    Key fixed = decodePrivateKey(fixture("client_key.der"));
    Bytes withNewline = privateKeyPKCS1(fixed);
    withNewline.push_back('\n');
    writeFile(keyFile, withNewline);

    EXPECT_TRUE(sameKey(makeManager()->privateKey(), fixed));
    EXPECT_EQ(readFile(keyFile), withNewline) << "the file is left as it is";
    EXPECT_EQ(generated->load(), 0);
}

// A key file that holds no key is never deleted: it is renamed aside, said so, and the key comes
// from the settings copy or is made anew.
TEST_F(ADBKeyManagerStorage, UnusableKeyFileIsKeptAsideAndTold) {
    Key fixed = decodePrivateKey(fixture("client_key.der"));
    Bytes fixedDER = privateKeyPKCS1(fixed);
    struct Case {
        const char* name;
        Bytes file;
        bool settingsCopy;
    };
    // Only the truncated key comes without a settings copy, so that case must make a new key; the
    // others must get the fixed key back.
    const Case cases[] = {
        {"empty file", Bytes{}, true},
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}, true},
        {"truncated key", Bytes(fixedDER.begin(), fixedDER.end() - 1), false},
        {"public key only", publicKeyPKCS1(fixed), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& file : asideFiles("bad")) fs::remove(file);
        fs::remove(keyFile);
        writeFile(keyFile, c.file);
        // The copy is stored anew in each case, because the manager removes it from the settings
        // once the key is in its file.
        if (c.settingsCopy) storeString(platform::base64Encode(fixedDER));
        // The counter runs on through all cases, so each one compares with the value before its
        // own start.
        int before = generated->load();

        auto manager = makeManager();
        Key key = manager->privateKey();

        auto aside = asideFiles("bad");
        // Exactly one file may have been set aside, and its bytes must be those written above.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), c.file) << "the file is still on disk under its new name";
        auto notice = manager->takeNotice();
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(*notice, ADBKeyError::keyFileSetAside(keyFile, aside[0]));
        EXPECT_EQ(notice->errorDescription(), "密钥文件 " + keyFile.string() + " 里没有能用的钥匙，已改名为 " +
                                                  aside[0].string() + " 留着。换了新钥匙，电视会再次询问是否允许 USB 调试");
        EXPECT_FALSE(manager->takeNotice().has_value()) << "told once";
        // Without a copy the key must differ from the fixed one: the truncated file must not be
        // repaired or read in part.
        EXPECT_EQ(sameKey(key, fixed), c.settingsCopy);
        EXPECT_EQ(generated->load(), before + (c.settingsCopy ? 0 : 1));
        expectKeyFileHolds(key);
    }
}

// A key file that may not be used is left exactly as it is, and the reason names the file. A
// FIFO does not hold the call up, and a huge file is not read.
TEST_F(ADBKeyManagerStorage, KeyFilesThatAreRefused) {
    using Problem = ADBKeyError::FileProblem;
    const Bytes fixedDER = fixture("client_key.der");
    // The target of the symbolic link lies outside the data folder. It holds a usable key, so the
    // link itself is the only reason to refuse it.
    const fs::path realKey = dir.path() / "elsewhere" / "adbkey.p8";
    writeFile(realKey, fixedDER);
    struct Case {
        const char* name;
        // Runs after the old key file is gone and its folder exists, so each case has to create
        // only its own kind of file.
        std::function<void()> make;
        Problem problem;
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0); }, Problem::notRegularFile, "它不是普通文件"},
        {"folder", [&] { fs::create_directories(keyFile); }, Problem::notRegularFile, "它不是普通文件"},
        {"symbolic link to a key", [&] { fs::create_symlink(realKey, keyFile); }, Problem::symbolicLink, "它是符号链接"},
        {"1 GiB file",
         [&] {
             writeFile(keyFile, {});
             // Growing the file by resize sets its length without writing a gigabyte; 1u << 30
             // bytes is 1 GiB.
             fs::resize_file(keyFile, 1u << 30);
         },
         Problem::tooLarge, "文件太大，不会是密钥"},
        {"group may read",
         [&] {
             writeFile(keyFile, fixedDER);
             fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         },
         Problem::readableByOthers, "别人也能读它，请用 chmod 600 改好后再试"},
        {"others may read",
         [&] {
             writeFile(keyFile, fixedDER);
             fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         Problem::readableByOthers, "别人也能读它，请用 chmod 600 改好后再试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also deletes a folder, and for a symbolic link it removes the link and not
        // the key behind it.
        fs::remove_all(keyFile);
        fs::create_directories(keyFile.parent_path());
        c.make();
        // symlink_status looks at the link itself. Following it would report a regular file and
        // hide a link that had been replaced.
        const auto typeBefore = fs::symlink_status(keyFile).type();
        // A FIFO and a folder have no file size to ask for, so only regular files are measured and
        // the others count as 0.
        const auto sizeBefore = fs::is_regular_file(fs::symlink_status(keyFile)) ? fs::file_size(keyFile) : 0;

        // Opening a FIFO that nobody writes to can block without end, so the call runs on another
        // thread and the wait for it is limited to 30 seconds.
        auto attempt = std::async(std::launch::async, [&] { makeManager()->privateKey(); });
        ASSERT_EQ(attempt.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "waited 30 s for privateKey() on the refused file";
        try {
            // get() throws again on this thread what privateKey() threw on the other, which lets
            // the catch below examine it.
            attempt.get();
            ADD_FAILURE() << "a key was had";
        } catch (const ADBKeyError& e) {
            EXPECT_EQ(e, ADBKeyError::keyFileRefused(keyFile, c.problem));
            EXPECT_EQ(e.errorDescription(), "密钥文件 " + keyFile.string() + " 不能用：" + c.reason);
        }
        EXPECT_EQ(fs::symlink_status(keyFile).type(), typeBefore) << "left as it was";
        if (fs::is_regular_file(fs::symlink_status(keyFile))) EXPECT_EQ(fs::file_size(keyFile), sizeBefore);
        // Refusing differs from setting aside: the file keeps its name, and no "bad" file may
        // appear beside it.
        EXPECT_TRUE(asideFiles("bad").empty());
    }
    EXPECT_EQ(generated->load(), 0);
    // The key behind the symbolic link has to be unchanged as well.
    EXPECT_EQ(readFile(realKey), fixedDER);
}

// Every step of storing the key is checked: a key that could not be stored is an error that says
// where, never a key that silently serves one process.
TEST_F(ADBKeyManagerStorage, AKeyThatCannotBeStoredIsAnErrorWithThePath) {
    // The key's folder is a link to a folder elsewhere: not a private folder of ours to write in.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dataRoot);
    // The data folder is an ordinary one; only the folder of the key file, one level below, is a
    // link.
    fs::create_directory_symlink(elsewhere, keyFile.parent_path());
    try {
        makeManager()->privateKey();
        ADD_FAILURE() << "privateKey() returned a key it could not store";
    } catch (const ADBKeyError& e) {
        EXPECT_EQ(e.kind(), ADBKeyError::Kind::keyFileWriteFailed);
        // The path named is the folder that stopped the write, not the key file that would have
        // gone into it.
        EXPECT_EQ(e.path(), keyFile.parent_path());
        EXPECT_EQ(e.errorDescription(), "保存密钥文件 " + keyFile.parent_path().string() + " 失败（" +
                                            std::strerror(e.code()) + "）");
    }
    // Nothing may have been written through the link, not even a temporary file.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Two processes that both find no key: the one that stores first wins, and the other takes that
// key instead of writing over it.
TEST_F(ADBKeyManagerStorage, AKeyStoredMeanwhileByAnotherProcessWins) {
    Key theirs = decodePrivateKey(fixture("client_key.der"));
    // The generator runs after the manager has looked for a key and before it stores one. Writing
    // the other key from inside it hits exactly that gap, without a second process.
    auto manager = makeManager(keyFile, [&]() -> Key {
        writeFile(keyFile, privateKeyPKCS1(theirs));
        fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
        return ADBKeyManager::generateRSAKey();
    });

    // The manager must return the stored key and drop the one it has just made, or the two
    // processes would go on with different keys.
    EXPECT_TRUE(sameKey(manager->privateKey(), theirs));
    EXPECT_EQ(readFile(keyFile), privateKeyPKCS1(theirs));
}

TEST_F(ADBKeyManagerStorage, NoUsableKeyGivesANewKeyInTheFile) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a good key in the file, so the file and the setting are cleared
        // before this case puts in its own.
        fs::remove(keyFile);
        settings().remove(ADBKeyManager::kSettingsKey);
        if (c.file) writeFile(keyFile, *c.file);
        if (c.settingsCopy) storeString(*c.settingsCopy);
        int before = generated->load();

        Key key = makeManager()->privateKey();

        // One new key for the first start; the second manager below must load it, which leaves the
        // count where it is.
        EXPECT_EQ(generated->load(), before + 1);
        expectKeyFileHolds(key);
        // The next start finds the new key.
        EXPECT_TRUE(sameKey(makeManager()->privateKey(), key));
        EXPECT_EQ(generated->load(), before + 1);
    }
}

TEST_F(ADBKeyManagerStorage, WithoutADataFolderASettingsCopyServesWhereItIs) {
    // With no place to store it, the new key lives only in this manager's memory.
    Key first = makeManager(std::nullopt)->privateKey();
    EXPECT_FALSE(storedString().has_value()) << "no key goes into the settings";
    EXPECT_FALSE(fs::exists(dataRoot));

    Key fixed = decodePrivateKey(fixture("client_key.der"));
    const std::string copy = platform::base64Encode(privateKeyPKCS1(fixed));
    storeString(copy);
    EXPECT_TRUE(sameKey(makeManager(std::nullopt)->privateKey(), fixed));
    // With no file for the key to move into, the settings copy must stay; removing it would lose
    // the key.
    EXPECT_EQ(storedString(), copy);
    // The one generated key is from the first manager; the second took the settings copy.
    EXPECT_EQ(generated->load(), 1);
}

TEST_F(ADBKeyManagerStorage, GenerationFailureCarriesOpenSSLsReasonOrMinusOne) {
    struct Case {
        const char* name;
        // Stands for what a failing generator leaves in OpenSSL's error queue before it returns
        // null.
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
            // The reason is queued inside the generator, after the unrelated error raised below.
            // The manager therefore has to tell the two apart: with no reason of its own the code
            // is -1, not that of the earlier error.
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
        // A failed generation must not leave an empty or partial key file behind.
        EXPECT_FALSE(fs::exists(keyFile));
    }
}

TEST_F(ADBKeyManagerStorage, FailedGenerationIsTriedAgainAndPassesThroughEveryUse) {
    std::atomic<bool> refuse = true;
    // refuse is captured by reference, so the test can switch the same manager's generator from
    // failing to working. While it refuses, the counting generator is not called.
    auto manager = makeManager(keyFile, [&refuse, generator = countingGenerator()]() -> Key {
        return refuse ? nullptr : generator();
    });

    // keyFingerprint() turns the failure into a text for "unknown", while publicKeyText() and
    // sign() let the error through.
    EXPECT_EQ(manager->keyFingerprint(), "未知");
    EXPECT_THROW(manager->publicKeyText(), ADBKeyError);
    try {
        manager->sign(Bytes(20, 0x5A));
        ADD_FAILURE() << "sign() without a key succeeded";
    } catch (const ADBKeyError& error) {
        EXPECT_EQ(error, ADBKeyError::generateFailed(-1));
    }

    refuse = false;
    // The same manager tries again, which shows that a failure is not kept the way a key is.
    Key key = manager->privateKey();
    ASSERT_TRUE(key);
    // The refused attempts before did not count, so this is the first key made.
    EXPECT_EQ(generated->load(), 1);
    expectKeyFileHolds(key);
}

TEST_F(ADBKeyManagerStorage, KeyThatCannotBeExportedServesThisProcessOnly) {
    // An Ed25519 key has no PKCS#1 form: nothing can be stored, and it is no RSA key to sign or
    // describe with.
    auto manager = makeManager(keyFile, []() -> Key {
        // The returned key owns the OpenSSL object and frees it with EVP_PKEY_free.
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    });

    Key key = manager->privateKey();
    ASSERT_TRUE(key);
    // The same pointer shows that the manager keeps the key although there is no file to load it
    // from.
    EXPECT_EQ(manager->privateKey().get(), key.get());
    EXPECT_FALSE(fs::exists(keyFile));

    try {
        // privateKey() has succeeded, so the failures from here on come from the kind of key and
        // carry errors other than generateFailed.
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
    // Holds each thread until all eight have arrived, so that their first calls overlap and do not
    // simply run one after another.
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
        // The limited wait turns a deadlock inside privateKey() into a failure that names the
        // thread.
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "waited 60 s for privateKey() on thread " << i;
        keys.push_back(results[i].get());
    }
    EXPECT_EQ(generated->load(), 1);
    // All callers must get the very same object, not merely equal keys.
    for (const Key& key : keys) EXPECT_EQ(key.get(), keys.front().get());
    expectKeyFileHolds(keys.front());
}

TEST_F(ADBKeyManagerStorage, SharedInstanceUsesTheStandardSettingsAndDataFolder) {
    // The folders have to be redirected before the first call of shared(), since the instance
    // keeps the paths it was built with. An earlier call in the same process would make the path
    // check below fail.
    platform::AppDirs::setOverride(dir.path() / "config", dataRoot);
    ADBKeyManager& shared = ADBKeyManager::shared();
    // The override ends at once; the checks below still expect the temporary paths, so the
    // instance must not ask for the folders again.
    platform::AppDirs::setOverride(std::nullopt, std::nullopt);

    EXPECT_EQ(&ADBKeyManager::shared(), &shared);
    // Here the file lies directly in the data folder, unlike the fixture's keyFile, which has a
    // folder of its own in between.
    EXPECT_EQ(shared.keyFileURL(), dataRoot / "adbkey.p8");
    Key key = shared.privateKey();
    auto fileBytes = readFile(dataRoot / "adbkey.p8");
    ASSERT_TRUE(fileBytes.has_value());
    EXPECT_TRUE(sameKey(decodePrivateKey(*fileBytes), key));
    EXPECT_FALSE(settings().string(ADBKeyManager::kSettingsKey).has_value());
}

}  // namespace
}  // namespace kestro::keys
