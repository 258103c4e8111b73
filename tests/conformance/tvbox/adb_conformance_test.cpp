// Debian's adb, a real ADB client, against the virtual box: connect, shell, push, install, a
// second connection with a trusted key, and a refused key. adb runs only as a black-box peer with
// a private HOME and its own server port, and its server is stopped after every test.

#include "tvbox/box.h"

#include "platform/runtime.h"

#include "../../support/apk_builder.h"
#include "../../support/test_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace kestro::tvbox {
namespace {
using kestro::testing::sha256Hex;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAdb = "/usr/bin/adb";

struct AdbResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}


std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}



class AdbConformance : public ::testing::Test {
protected:
    // Each test has its own adb server port, so that tests running side by side never share a
    // server (or its keys).
    void startAdbEnvironment(int serverPort) {
        if (::access(kAdb, X_OK) != 0) GTEST_SKIP() << kAdb << " is not installed; install Debian's adb package";
        std::string pattern = (fs::temp_directory_path() / "kestro-adb-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "home");
        // Only adb's own environment changes; the server it starts inherits it.
        environment_ = "env -u ADB_VENDOR_KEYS -u ANDROID_SERIAL -u ANDROID_SDK_HOME -u ANDROID_USER_HOME HOME=" +
                       quoted((root_ / "home").string()) + " TMPDIR=" + quoted(root_.string()) +
                       " ANDROID_ADB_SERVER_PORT=" + std::to_string(serverPort) + " ";
        adbReady_ = true;
    }

    void TearDown() override {
        if (adbReady_) adb({"kill-server"});
        for (auto& box : boxes_) box->stop();
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    std::shared_ptr<Box> startBox(AuthPolicy policy, double promptDelay = 1,
                                  const std::function<void(BoxConfig&)>& change = {}) {
        BoxConfig config;
        config.port = 0;
        config.model = "Conformance Box";
        config.auth = policy;
        config.promptDelaySeconds = promptDelay;
        config.strictChecksum = true;
        if (change) change(config);
        auto box = Box::start(runtime_.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    AdbResult adb(const std::vector<std::string>& arguments, int timeoutSeconds = 60) {
        std::string command = environment_ + "timeout " + std::to_string(timeoutSeconds) + " " + kAdb;
        for (const auto& argument : arguments) command += " " + quoted(argument);
        command += " 2>&1 </dev/null";
        AdbResult result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return result;
        std::array<char, 4096> chunk;
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
        int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // A shell script run in adb's environment, with $ADB naming adb: its standard output and status.
    AdbResult script(const std::string& text, int timeoutSeconds = 60) {
        std::string command = environment_ + "ADB=" + kAdb + " timeout " + std::to_string(timeoutSeconds) + " sh -c " +
                              quoted(text);
        AdbResult result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return result;
        std::array<char, 4096> chunk;
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
        int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // The state adb reports for the serial ("device", "unauthorized", "offline", …), waiting up to
    // `timeout` for `wanted`.
    std::string waitForState(const std::string& serial, const std::string& wanted, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string state;
        for (;;) {
            state.clear();
            auto devices = adb({"devices"}, 10).output;
            size_t at = devices.find(serial + "\t");
            if (at != std::string::npos) {
                size_t begin = at + serial.size() + 1;
                state = devices.substr(begin, devices.find('\n', begin) - begin);
            }
            if (state == wanted || std::chrono::steady_clock::now() >= deadline) return state;
            std::this_thread::sleep_for(200ms);
        }
    }

    platform::Runtime runtime_;
    std::vector<std::shared_ptr<Box>> boxes_;
    fs::path root_;
    std::string environment_;
    bool adbReady_ = false;
};

TEST_F(AdbConformance, ConnectShellPushInstallAndReconnectWithTheTrustedKey) {
    startAdbEnvironment(15141);
    auto box = startBox(AuthPolicy::accept);
    const std::string serial = box->address();

    auto connect = adb({"connect", serial});
    ASSERT_EQ(connect.status, 0) << connect.output;
    ASSERT_EQ(waitForState(serial, "device", 20s), "device") << "adb never saw the box as a device";
    EXPECT_TRUE(box->waitForEvent("auth", 2s, [](const auto& e) { return e["result"] == "accepted"; }));

    auto echo = adb({"-s", serial, "shell", "echo", "hi"});
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.output, "hi\n");

    // A file that needs many DATA pieces and WRTEs.
    std::string content(700 * 1024 + 17, '\0');
    uint32_t x = 12345;
    for (auto& c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    const fs::path local = root_ / "payload.bin";
    std::ofstream(local, std::ios::binary) << content;
    auto push = adb({"-s", serial, "push", local.string(), "/data/local/tmp/"});
    EXPECT_EQ(push.status, 0) << push.output;
    auto pushed = box->hostPath("/data/local/tmp/payload.bin");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(readFile(*pushed), content) << "the pushed file arrived changed";
    auto pushEvent = box->waitForEvent("push", 2s);
    ASSERT_TRUE(pushEvent);
    EXPECT_EQ((*pushEvent)["sha256"], sha256Hex(content));
    EXPECT_EQ((*pushEvent)["size"], content.size());

    const fs::path apk = root_ / "hello.apk";
    std::ofstream(apk, std::ios::binary) << kestro::testing::apkWithManifest("tv.kestro.hello", 1);
    auto install = adb({"-s", serial, "install", apk.string()});
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_NE(install.output.find("Success"), std::string::npos) << install.output;
    auto installed = box->waitForEvent("install", 2s);
    ASSERT_TRUE(installed) << install.output;
    EXPECT_EQ((*installed)["verdict"], "Success");
    // The box lists "cmd", so adb streams the package into the package manager: nothing passes
    // through /data/local/tmp.
    EXPECT_EQ((*installed)["streamed"], true);
    EXPECT_EQ((*installed)["tmpPeakBytes"], content.size()) << "the file pushed above, and nothing more";
    EXPECT_TRUE(box->events("push").size() == 1u) << "only the file pushed above";
    auto streamed = box->waitForEvent("install_stream", 1s);
    ASSERT_TRUE(streamed);
    EXPECT_EQ((*streamed)["service"], "exec:cmd package 'install' -S " + std::to_string(fs::file_size(apk)));

    // Again, with the key the box now trusts: no prompt, even on a box that would refuse new keys.
    box->setAuthPolicy(AuthPolicy::deny);
    const size_t before = box->eventCount();
    adb({"disconnect", serial});
    ASSERT_TRUE(box->waitForEvent("disconnect", 5s));
    auto again = adb({"connect", serial});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(waitForState(serial, "device", 20s), "device");
    EXPECT_TRUE(box->waitForEvent("auth", 2s, [](const auto& e) { return e["result"] == "trusted"; }, before));
    EXPECT_FALSE(box->waitForEvent("auth", 0ms, [](const auto& e) { return e["result"] != "trusted"; }, before));
    EXPECT_EQ(adb({"-s", serial, "shell", "getprop", "ro.product.model"}).output, "Conformance Box\n");
}

TEST_F(AdbConformance, ABoxThatDeniesTheKeyLeavesAdbUnauthorized) {
    startAdbEnvironment(15142);
    auto box = startBox(AuthPolicy::deny);
    const std::string serial = box->address();
    adb({"connect", serial});
    EXPECT_EQ(waitForState(serial, "unauthorized", 20s), "unauthorized");
    EXPECT_TRUE(box->waitForEvent("auth", 2s, [](const auto& e) { return e["result"] == "denied"; }));
    auto shell = adb({"-s", serial, "shell", "echo", "hi"}, 20);
    EXPECT_NE(shell.status, 0);
    EXPECT_NE(shell.output.find("unauthorized"), std::string::npos) << shell.output;
    EXPECT_TRUE(box->events("online").empty());
    EXPECT_TRUE(box->events("shell").empty());
}

TEST_F(AdbConformance, APromptingBoxLetsAdbInOnceAllowed) {
    startAdbEnvironment(15143);
    auto box = startBox(AuthPolicy::prompt, 2);
    const std::string serial = box->address();
    adb({"connect", serial});
    EXPECT_EQ(waitForState(serial, "device", 20s), "device");
    auto prompt = box->waitForEvent("auth", 1s, [](const auto& e) { return e["result"] == "prompt"; });
    auto allowed = box->waitForEvent("auth", 1s, [](const auto& e) { return e["result"] == "allowed"; });
    ASSERT_TRUE(prompt && allowed);
    EXPECT_EQ((*prompt)["fingerprint"], (*allowed)["fingerprint"]);
    EXPECT_EQ(adb({"-s", serial, "shell", "echo", "allowed"}).output, "allowed\n");
}

// The box offers shell protocol v2 and adb uses it: the command's exit status becomes adb's,
// standard error stays apart, standard input reaches the command and its end ends the input, and
// a command line that asks for a terminal gets one.
TEST_F(AdbConformance, ShellProtocolV2CarriesStatusStandardErrorAndInput) {
    startAdbEnvironment(15145);
    auto box = startBox(AuthPolicy::accept);
    const std::string serial = box->address();
    ASSERT_EQ(adb({"connect", serial}).status, 0);
    ASSERT_EQ(waitForState(serial, "device", 20s), "device");
    EXPECT_EQ(adb({"-s", serial, "features"}).output, "cmd\nshell_v2\n");

    const std::string errors = (root_ / "stderr.txt").string();
    auto status = script("$ADB -s " + serial + " shell 'echo out; echo err >&2; exit 3' 2>" + quoted(errors));
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.output, "out\n");
    EXPECT_EQ(readFile(errors), "err\n");
    EXPECT_TRUE(box->waitForEvent("shell", 1s, [](const auto& e) { return e.value("protocol", "") == "v2"; }));

    auto input = script("printf 'one\\ntwo\\n' | $ADB -s " + serial + " shell 'cat; echo end'");
    EXPECT_EQ(input.status, 0);
    EXPECT_EQ(input.output, "one\ntwo\nend\n");

    // -tt asks for a terminal (adb has none of its own here): its output lines end in "\r\n", and standard error joins them.
    auto terminal = adb({"-s", serial, "shell", "-tt", "echo a; echo b >&2; false"});
    EXPECT_EQ(terminal.status, 1);
    EXPECT_EQ(terminal.output, "a\r\nb\r\n");
    EXPECT_TRUE(box->waitForEvent("shell", 1s, [](const auto& e) { return e.value("pty", false); }));
}

// adb as a current client: it takes payloads of 1 MiB, sends the file's modification time in
// How adb installs on boxes that list other features: by abb_exec where the box offers it, and on
// an old box without "cmd" by a push to /data/local/tmp and `pm install`; a refusal reaches adb in
// the package manager's words either way.
TEST_F(AdbConformance, InstallOnBoxesOfEachKind) {
    startAdbEnvironment(15147);
    struct Case {
        const char* name;
        BoxConfig::Features features;
    } cases[] = {{"abb_exec", {.cmd = true, .abbExec = true}}, {"old box", {.cmd = false, .abbExec = false}}};
    const fs::path apk = root_ / "kinds.apk";
    std::ofstream(apk, std::ios::binary) << kestro::testing::apkWithManifest("tv.kestro.kinds", 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = startBox(AuthPolicy::accept, 1, [&](BoxConfig& config) { config.features = c.features; });
        const std::string serial = box->address();
        ASSERT_EQ(adb({"connect", serial}).status, 0);
        ASSERT_EQ(waitForState(serial, "device", 20s), "device");
        auto install = adb({"-s", serial, "install", apk.string()});
        EXPECT_EQ(install.status, 0) << install.output;
        auto installed = box->waitForEvent("install", 2s);
        ASSERT_TRUE(installed) << install.output;
        EXPECT_EQ((*installed)["verdict"], "Success");
        EXPECT_EQ((*installed)["package"], "tv.kestro.kinds");
        if (c.features.cmd) {
            auto streamed = box->waitForEvent("install_stream", 1s);
            ASSERT_TRUE(streamed);
            EXPECT_TRUE((*streamed)["service"].get<std::string>().starts_with("abb_exec:package")) << *streamed;
            EXPECT_TRUE(box->events("push").empty());
        } else {
            EXPECT_TRUE(box->waitForEvent("push", 1s, [](const auto& e) { return e["path"] == "/data/local/tmp/kinds.apk"; }));
            EXPECT_TRUE(box->waitForEvent("shell", 1s, [](const auto& e) {
                return e["command"].template get<std::string>().find("pm 'install'") == 0;
            }));
            // Its clean-up ("rm '…' </dev/null") runs, so the package does not stay on the box.
            EXPECT_TRUE(box->waitForEvent("shell_exit", 2s, [](const auto& e) {
                return e["command"].template get<std::string>().find("rm ") == 0 && e["status"] == 0;
            }));
            EXPECT_FALSE(std::filesystem::exists(*box->hostPath("/data/local/tmp/kinds.apk")));
        }

        box->update([](BoxConfig& config) { config.packageManager.failure = "INSTALL_FAILED_INSUFFICIENT_STORAGE"; });
        auto refused = adb({"-s", serial, "install", apk.string()});
        // Without shell protocol v2 adb cannot learn `pm install`'s exit status, so only the
        // streamed install fails by status.
        if (c.features.cmd) EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.output.find("INSTALL_FAILED_INSUFFICIENT_STORAGE"), std::string::npos) << refused.output;
        adb({"disconnect", serial});
    }
}

// DONE, and installs and removes a package that the box knows by its manifest.
TEST_F(AdbConformance, LargePayloadsModificationTimesAndPackagesByName) {
    startAdbEnvironment(15144);
    auto box = startBox(AuthPolicy::accept);
    const std::string serial = box->address();
    ASSERT_EQ(adb({"connect", serial}).status, 0);
    ASSERT_EQ(waitForState(serial, "device", 20s), "device");
    auto online = box->waitForEvent("online", 2s);
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["maxdata"], 1048576) << "both sides take 1 MiB";

    const fs::path local = root_ / "dated.bin";
    std::ofstream(local, std::ios::binary) << std::string(3 * 1024 * 1024 + 5, 'k');
    const auto localTime = fs::last_write_time(local);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(localTime).time_since_epoch()).count();
    auto push = adb({"-s", serial, "push", local.string(), "/data/local/tmp/dated.bin"});
    ASSERT_EQ(push.status, 0) << push.output;
    auto pushed = box->waitForEvent("push", 2s);
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["mtime"], seconds);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(*box->hostPath("/data/local/tmp/dated.bin")))
                      .time_since_epoch())
                  .count(),
              seconds);

    const fs::path apk = root_ / "demo.apk";
    std::ofstream(apk, std::ios::binary) << kestro::testing::apkWithManifest("tv.kestro.conformance", 4);
    auto install = adb({"-s", serial, "install", apk.string()});
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(adb({"-s", serial, "shell", "pm", "list", "packages", "-3"}).output, "package:tv.kestro.conformance\n");
    auto uninstall = adb({"-s", serial, "uninstall", "tv.kestro.conformance"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.output;
    EXPECT_NE(uninstall.output.find("Success"), std::string::npos) << uninstall.output;
    EXPECT_EQ(adb({"-s", serial, "shell", "pm", "list", "packages", "-3"}).output, "");
}

}  // namespace
}  // namespace kestro::tvbox
