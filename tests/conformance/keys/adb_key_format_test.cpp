#include "keys/key_manager.h"

#include "key_test_support.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro::keys {
namespace {
using namespace testsupport;
namespace fs = std::filesystem;

constexpr const char* adbPath = "/usr/bin/adb";

// A loopback port that nothing listens on right now, so that an adb server started by this test
// (adb keygen starts none, but nothing promises that) is this test's own and can be stopped
// without touching anybody else's.
int unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool somethingListensOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// Runs adb with a private HOME and waits at most the given time; returns its exit status, or -1
// when it could not start or had to be killed.
int runAdb(const fs::path& home, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    std::vector<std::string> words{adbPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string homeEntry = "HOME=" + home.string();
    std::string pathEntry = "PATH=/usr/bin:/bin";
    char* envp[] = {homeEntry.data(), pathEntry.data(), nullptr};

    pid_t child = 0;
    if (::posix_spawn(&child, adbPath, nullptr, nullptr, argv.data(), envp) != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "adb " << arguments.front() << " did not end within " << limit.count() << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

TEST(ADBKeyConformance, PublicKeyTextMatchesAdbsOwnForTheSameKey) {
    if (::access(adbPath, X_OK) != 0) GTEST_SKIP() << adbPath << " is not installed; the check needs Debian's adb";

    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const fs::path adbKey = dir.path() / "adbkey";
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string portText = std::to_string(port);

    int status = runAdb(home, {"-P", portText, "keygen", adbKey.string()}, std::chrono::seconds(60));
    if (somethingListensOn(port)) runAdb(home, {"-P", portText, "kill-server"}, std::chrono::seconds(30));
    ASSERT_EQ(status, 0) << "adb keygen failed";

    auto privatePEM = readFile(adbKey);
    auto publicFile = readFile(adbKey.string() + ".pub");
    ASSERT_TRUE(privatePEM && publicFile) << "adb keygen did not write both files";

    // The key goes where the key manager keeps it, in the form it keeps it in; generating is
    // refused, so the text below can only come from adb's key.
    const fs::path keyFile = dir.path() / "data" / "adbkey.p8";
    writeFile(keyFile, privateKeyPKCS1(decodePrivateKey(*privatePEM, "PEM")));
    ADBKeyManager manager(platform::Settings(dir.path() / "config" / "defaults.json"), keyFile,
                          []() -> ADBKeyManager::Key { return nullptr; });

    std::string ours = firstWord(manager.publicKeyText());
    std::string adbs = firstWord(std::string(publicFile->begin(), publicFile->end()));
    EXPECT_EQ(ours.size(), 700u);
    EXPECT_EQ(ours, adbs);
}

}  // namespace
}  // namespace kestro::keys
