// What the command line tells about each outcome: refusals with the box's own line, install
// failures with a hint, the ways out (--downgrade, --replace, uninstall), and the checks made
// before any box is connected (packages, package names, addresses).

#include "cli_fixture.h"

#include "../../support/apk_builder.h"
#include "tvbox/device_state.h"

#include <gtest/gtest.h>

#include <future>

namespace kestro::cli {
namespace {
using nlohmann::json;
using testing::CliEnvironment;
using testing::CliTest;


bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST_F(CliTest, ARefusedRebootSaysSoAndFails) {
    auto box = startBox([](tvbox::BoxConfig& config) { config.faults.refuseReboot = true; });
    auto refused = run({"-s", box->address(), "reboot"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "重启失败：reboot: Operation not permitted\n");
    EXPECT_TRUE(box->events("reboot").empty());
}

TEST_F(CliTest, TextBeyondTheKeyMapWithoutTheHelperTypesNothingAndNamesTheHelper) {
    auto box = startBox();
    auto refused = run({"-s", box->address(), "text", "你好"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("kestro helper install"), std::string::npos) << refused.err;
    EXPECT_TRUE(box->events("text").empty());
}

// The box goes away while `input` is still starting: the action failed, whatever was sent.
TEST_F(CliTest, AConnectionLostDuringTextOrKeysIsAFailure) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"text", "hello"}, {"key", "home"}}) {
        auto box = startBox([](tvbox::BoxConfig& config) { config.inputDelaySeconds = 5; });
        std::vector<std::string> args{"-s", box->address()};
        args.insert(args.end(), words.begin(), words.end());
        auto running = std::async(std::launch::async, [this, args] { return run(args); });
        ASSERT_TRUE(box->waitForEvent("shell", std::chrono::seconds(10), [](const json& event) {
            return event["command"].get<std::string>().find("input ") != std::string::npos;
        })) << words[0];
        box->stop();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << words[0];
        auto result = running.get();
        EXPECT_EQ(result.status, 1) << words[0];
        EXPECT_EQ(result.out, "") << words[0];
        EXPECT_FALSE(result.err.empty()) << words[0];
        EXPECT_EQ(result.err.find("已发送"), std::string::npos) << result.err;
    }
}

// Each failure code: the verdict as the box words it, then a hint a person can act on. An unknown
// code gets no hint.
TEST_F(CliTest, InstallFailuresShowTheVerdictAndAHint) {
    auto box = startBox();
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.hints", 3));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "盒子的存储空间不够：删掉一些不用的应用或文件后再装"},
        {"INSTALL_FAILED_UPDATE_INCOMPATIBLE", "盒子上已有签名不同的同名应用：先卸载旧的应用再装"},
        {"INSTALL_FAILED_VERSION_DOWNGRADE", "盒子上装的版本比这个安装包新：要装旧版本，请先卸载盒子上的版本"},
        {"INSTALL_FAILED_OLDER_SDK", "盒子的 Android 版本太旧，装不了这个应用"},
        {"INSTALL_FAILED_NO_MATCHING_ABIS", "这个安装包不是为盒子的处理器做的：请找适合这台盒子的版本"},
        {"INSTALL_PARSE_FAILED_NO_CERTIFICATES", "这个安装包没有签名，盒子不装没签名的应用"},
        {"INSTALL_FAILED_USER_RESTRICTED", "盒子关掉了从外部安装应用：请在盒子的设置里允许安装未知来源的应用后再试"},
        {"INSTALL_FAILED_MYSTERY", std::nullopt},
    };
    for (const auto& [code, hint] : cases) {
        box->update([&, code = code](tvbox::BoxConfig& config) { config.packageManager.failure = code; });
        const size_t before = box->events("install").size();
        auto failed = run({"-s", box->address(), "install", apk.string()});
        EXPECT_EQ(failed.status, 1) << code;
        auto installs = box->events("install");
        ASSERT_EQ(installs.size(), before + 1) << code;
        // The verdict is the box's, line breaks shown as spaces.
        const std::string verdict = installs.back()["verdict"];
        EXPECT_TRUE(startsWith(failed.err, "安装失败：" + verdict)) << failed.err;
        const size_t hintAt = failed.err.find("\n提示：");
        if (hint) EXPECT_NE(failed.err.find("\n提示：" + *hint + "\n"), std::string::npos) << failed.err;
        else EXPECT_EQ(hintAt, std::string::npos) << failed.err;
    }
}

// A box's failure text cannot drive the terminal: no escape character reaches it.
TEST_F(CliTest, AHostileVerdictIsShownDefused) {
    auto box = startBox([](tvbox::BoxConfig& config) {
        config.packageManager.failure = "\x1b]0;pwned\x07\x1b[2J\u202E安装成功";
    });
    auto apk = writeApk("app.apk", {{"AndroidManifest.xml", "manifest"}});
    auto failed = run({"-s", box->address(), "install", apk.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find('\x1b'), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find('\x07'), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("\u202E"), std::string::npos) << failed.err;
    EXPECT_TRUE(startsWith(failed.err, "安装失败：Failure [\uFFFD]0;pwned\uFFFD\uFFFD[2J\uFFFD安装成功]")) << failed.err;

    // In JSON the message is the defused text; the verdict as the box gave it is in "detail",
    // where JSON's escapes keep its control characters from reaching a terminal.
    auto json = run({"--json", "-s", box->address(), "install", apk.string()});
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find('\x07'), std::string::npos) << json.out;
    auto lines = testing::jsonLinesOf(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_EQ(lines[0]["code"], "install_failed");
    EXPECT_TRUE(startsWith(lines[0]["message"].get<std::string>(), "安装失败：Failure [\uFFFD]0;pwned")) << lines[0];
    EXPECT_TRUE(startsWith(lines[0]["detail"].get<std::string>(), "Failure [\x1b]0;pwned\x07\x1b[2J\u202E安装成功]"))
        << lines[0];
}

TEST_F(CliTest, DowngradeLetsAnOlderVersionReplaceANewerOne) {
    auto box = startBox();
    auto newer = writeFile("newer.apk", testing::apkWithManifest("com.example.tv", 20));
    auto older = writeFile("older.apk", testing::apkWithManifest("com.example.tv", 10));
    ASSERT_EQ(run({"-s", box->address(), "install", newer.string()}).status, 0);

    auto refused = run({"-s", box->address(), "install", older.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(startsWith(refused.err, "安装失败：Failure [INSTALL_FAILED_VERSION_DOWNGRADE]")) << refused.err;

    auto allowed = run({"-s", box->address(), "install", "--downgrade", older.string()});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    auto installs = box->events("install");
    ASSERT_EQ(installs.size(), 3u);
    EXPECT_EQ(installs[1]["flags"], json::array({"-r"}));
    EXPECT_EQ(installs[2]["flags"], json::array({"-r", "-d"}));
    EXPECT_EQ(installs[2]["verdict"], "Success");
}

// --replace: the box answers "update incompatible"; the package named in the APK is uninstalled,
// saying so, and installed again. The box's log shows all three steps.
TEST_F(CliTest, ReplaceUninstallsThePackageOfAnotherSignatureAndInstallsAgain) {
    auto box = startBox();
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.replace", 7));
    ASSERT_EQ(run({"-s", box->address(), "install", apk.string()}).status, 0);  // "the other signature"
    box->update([](tvbox::BoxConfig& config) {
        config.packageManager.failure = "INSTALL_FAILED_UPDATE_INCOMPATIBLE";
        // Each `pm install` takes a while before it reads the failure switch, so the test can
        // turn it off once the box has uninstalled the package.
        config.packageManager.installSeconds = 0.5;
    });
    const size_t before = box->eventCount();
    auto running = std::async(std::launch::async, [&] { return run({"-s", box->address(), "install", "--replace", apk.string()}); });
    ASSERT_TRUE(box->waitForEvent("uninstall", std::chrono::seconds(20)));
    box->update([](tvbox::BoxConfig& config) { config.packageManager.failure.clear(); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto replaced = running.get();

    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out,
              "盒子上已有签名不同的 com.example.replace：按 --replace 先卸载它，再重新安装\n"
              "已卸载 com.example.replace\n"
              "安装成功：Success\n");
    std::vector<std::string> steps;
    const auto events = box->events();
    for (size_t i = before; i < events.size(); ++i) {
        const auto& event = events[i];
        const std::string name = event["event"];
        if (name == "install" || name == "uninstall") steps.push_back(name + " " + event["verdict"].get<std::string>());
    }
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_TRUE(startsWith(steps[0], "install Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE")) << steps[0];
    EXPECT_EQ(steps[1], "uninstall Success");
    EXPECT_EQ(steps[2], "install Success");
    EXPECT_EQ(box->events("uninstall")[0]["package"], "com.example.replace");

    // Without --replace the same answer is a failure with its hint, and nothing is uninstalled.
    box->update([](tvbox::BoxConfig& config) { config.packageManager.failure = "INSTALL_FAILED_UPDATE_INCOMPATIBLE"; });
    auto plain = run({"-s", box->address(), "install", apk.string()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(box->events("uninstall").size(), 1u);
}

TEST_F(CliTest, UninstallRemovesAPackageOrSaysWhyNot) {
    auto box = startBox();
    auto apk = writeFile("app.apk", testing::apkWithManifest("com.example.gone", 1));
    ASSERT_EQ(run({"-s", box->address(), "install", apk.string()}).status, 0);

    auto removed = run({"-s", box->address(), "uninstall", "com.example.gone"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "已卸载 com.example.gone\n");
    EXPECT_FALSE(box->device().package("com.example.gone"));

    auto again = run({"-s", box->address(), "uninstall", "com.example.gone"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "卸载失败：Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
}

// Mistakes found before anything is connected: the box's log shows no connection at all.
TEST_F(CliTest, PackagesNamesAndAddressesAreCheckedBeforeConnecting) {
    auto box = startBox();
    // A picture renamed to .apk: a PNG header and nothing of a ZIP archive.
    auto picture = writeFile("photo.apk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(2000, '\x42'));
    auto good = writeFile("good.apk", testing::apkWithManifest("com.example.ok", 1));
    struct Case {
        std::vector<std::string> args;
        std::string errStart;
        int status;  // 2 for a command line that is wrong, 1 for work that cannot be done
    } cases[] = {
        {{"-s", box->address(), "install", picture.string()}, "这不是安装包（APK）文件：photo.apk", 1},
        {{"-s", box->address(), "install", good.string(), picture.string()}, "这不是安装包（APK）文件：photo.apk", 1},
        {{"-s", box->address(), "install", (scratch / "missing.apk").string()}, "读取文件失败：missing.apk", 1},
        {{"-s", box->address(), "uninstall", "com.example.app;reboot"}, "包名不对：com.example.app;reboot", 2},
        {{"-s", box->address(), "uninstall", "app"}, "包名不对：app", 2},
        {{"-s", "192.168.1", "key", "home"}, "地址不对：", 2},
        {{"-s", "300.1.1.1", "reboot"}, "地址不对：", 2},
        {{"-s", "127.0.0.1:0", "reboot"}, "端口不对：", 2},
        {{"-s", "127.0.0.1:65536", "reboot"}, "端口不对：", 2},
        {{"-s", box->address(), "-s", "tv box", "reboot"}, "地址不对：", 2},
        {{"connect", "127.0.0.1:x"}, "端口不对：", 2},
        {{"add", "http://127.0.0.1"}, "地址不对：", 2},
        {{"-s", box->address(), "--jobs", "0", "reboot"}, "--jobs 要是 1 到 1000 的整数", 2},
        {{"-s", box->address(), "-s", "127.0.0.1:1", "remote"}, "kestro remote 一次只能对一台设备", 2},
        {{"--all", "reboot"}, "没有保存的设备", 2},
        {{"--all", "-s", box->address(), "reboot"}, "--serial 和 --all 只能用一个", 2},
        {{"helper"}, "缺少命令：helper 后面要写 status、install、remove 之一", 2},
        {{"helper", "frob"}, "不认识的命令：helper frob", 2},
        {{"-s", box->address(), "reboot", "now"}, "多余的参数：now", 2},
        {{"-s", box->address(), "uninstall"}, "缺少包名", 2},
        {{"--bogus"}, "不认识的选项：--bogus", 2},
        {{"-s", box->address(), "install", "--nope", good.string()}, "不认识的选项：--nope", 2},
        {{"-s"}, "选项 -s/--serial 后面缺少值（要写 HOST）", 2},
        {{"key", "home", "--jobs"}, "选项 --jobs 后面缺少值（要写 N）", 2},
        {{"-s", box->address(), "shell", "--timeout"}, "选项 --timeout 后面缺少值（要写 SECONDS）", 2},
        {{"-s", box->address(), "shell", "--timeout", "soon", "true"}, "--timeout 要是正的秒数（不是 soon）", 2},
        {{"help", "frob"}, "没有这个命令：frob", 2},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back();
        EXPECT_TRUE(startsWith(result.err, c.errStart)) << result.err;
        EXPECT_EQ(result.out, "") << c.args.back();
    }
    EXPECT_EQ(box->events("connection").size(), 0u) << "no case may have connected";
    EXPECT_TRUE(box->events("push_start").empty());
}

}  // namespace
}  // namespace kestro::cli
