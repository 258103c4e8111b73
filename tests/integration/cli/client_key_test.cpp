// The client key as the real executable keeps it: only in its file in the data folder, a copy in
// the settings moved there, a file that holds no key kept aside, one that may not be used refused
// without waiting; and the executable linked to the system's libcrypto and C++ runtime.

#include "cli_fixture.h"

#include "platform/base64.h"
#include "platform/settings.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

namespace kestro::cli {
namespace {
namespace fs = std::filesystem;
using testing::CliTest;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientKeyTest : public CliTest {
protected:
    const fs::path configDir() const { return scratch / "key-config"; }
    const fs::path dataDir() const { return scratch / "key-data"; }
    const fs::path keyFile() const { return dataDir() / "adbkey.p8"; }

    // The executable with this test's own folders; a command that hangs is cut off after 60 s
    // (exit status 124).
    testing::CliResult runExecutable(const std::string& args) {
        std::string command = "KESTRO_CONFIG_DIR='" + configDir().string() + "' KESTRO_DATA_DIR='" + dataDir().string() +
                              "' timeout 60 '" KESTRO_EXECUTABLE "' " + args + " >'" + (scratch / "out").string() +
                              "' 2>'" + (scratch / "err").string() + "' </dev/null";
        int status = std::system(command.c_str());
        testing::CliResult result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readText(scratch / "out");
        result.err = readText(scratch / "err");
        return result;
    }

    std::vector<fs::path> filesBesideTheKey(const std::string& prefix) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dataDir()))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        return found;
    }

    static std::string publicKeyShown(const std::string& fingerprintOutput) {
        std::smatch match;
        if (!std::regex_search(fingerprintOutput, match, std::regex("公钥：(\\S+ kestro@ios)\n"))) return {};
        return match[1].str();
    }
};

// A key that an earlier version kept in the settings is used, moved into the key file, and after
// the first connection no settings file holds it.
TEST_F(ClientKeyTest, ASettingsCopyOfTheKeyEndsUpOnlyInTheKeyFile) {
    auto key = keys::ADBKeyManager::generateRSAKey();
    ASSERT_TRUE(key);
    unsigned char* der = nullptr;
    int size = i2d_PrivateKey(key.get(), &der);
    ASSERT_GT(size, 0);
    const std::vector<uint8_t> keyBytes(der, der + size);
    OPENSSL_free(der);
    const std::string copy = platform::base64Encode(keyBytes);
    platform::Settings(configDir() / "defaults.json").setString(keys::ADBKeyManager::kSettingsKey, copy);

    auto box = startBox();
    auto pressed = runExecutable("-s " + box->address() + " key home");
    ASSERT_EQ(pressed.status, 0) << pressed.err;
    EXPECT_EQ(pressed.err, "");

    for (const auto& entry : fs::recursive_directory_iterator(configDir())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = readText(entry.path());
        EXPECT_EQ(text.find(copy), std::string::npos) << entry.path() << " holds the key";
        EXPECT_EQ(text.find(keys::ADBKeyManager::kSettingsKey), std::string::npos) << entry.path();
    }
    EXPECT_EQ(readText(keyFile()), std::string(keyBytes.begin(), keyBytes.end()));
    struct stat info {};
    ASSERT_EQ(::stat(keyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto shown = runExecutable("fingerprint");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(box->isTrusted(publicKeyShown(shown.out))) << "the box was given the moved key";
}

// A key file that holds no key is still on disk afterwards under its new name, and the command
// says so; one that may not be used stops the command with the file's path and the reason, at
// once (a FIFO does not hold it up) and untouched.
TEST_F(ClientKeyTest, KeyFilesThatCannotServeAreKeptAndTold) {
    fs::create_directories(dataDir());
    fs::permissions(dataDir(), fs::perms::owner_all);
    {
        std::ofstream(keyFile(), std::ios::binary) << "not a key";
    }
    fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write);

    auto shown = runExecutable("fingerprint");
    EXPECT_EQ(shown.status, 0) << shown.err;
    auto aside = filesBesideTheKey("adbkey.p8.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), "not a key");
    EXPECT_EQ(shown.err, "密钥文件 " + keyFile().string() + " 里没有能用的钥匙，已改名为 " + aside[0].string() +
                             " 留着。换了新钥匙，电视会再次询问是否允许 USB 调试\n");
    EXPECT_FALSE(publicKeyShown(shown.out).empty()) << "a new key serves";

    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(keyFile().c_str(), 0600), 0); }, "它不是普通文件"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", keyFile()); }, "它是符号链接"},
        {"readable by the group", [&] {
             std::ofstream(keyFile(), std::ios::binary) << "x";
             fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         }, "别人也能读它，请用 chmod 600 改好后再试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(keyFile());
        c.make();
        auto refused = runExecutable("fingerprint");
        EXPECT_EQ(refused.status, 1) << "124 is a command that hung";
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "密钥文件 " + keyFile().string() + " 不能用：" + c.reason + "\n");
        EXPECT_TRUE(fs::exists(fs::symlink_status(keyFile())));
    }
    EXPECT_EQ(filesBesideTheKey("adbkey.p8.bad-").size(), 1u);
}

// The command uses the system's OpenSSL and C++ runtime, so their security updates reach it.
TEST_F(ClientKeyTest, TheExecutableLinksTheSystemsLibcryptoAndCppRuntime) {
    std::string listed;
    FILE* ldd = ::popen("ldd '" KESTRO_EXECUTABLE "'", "r");
    ASSERT_NE(ldd, nullptr);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, ldd)) > 0;) listed.append(buffer, n);
    EXPECT_EQ(::pclose(ldd), 0) << listed;
    EXPECT_TRUE(std::regex_search(listed, std::regex(R"(\blibcrypto\.so\.3 => /\S+)"))) << listed;
    EXPECT_TRUE(std::regex_search(listed, std::regex(R"(\blibstdc\+\+\.so\.6 => /\S+)"))) << listed;
}

}  // namespace
}  // namespace kestro::cli
