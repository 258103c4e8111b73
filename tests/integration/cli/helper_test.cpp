// Unicode text through the helper input method, from the command line: the helper's status, its
// install by the box's Android version, typing, removal, and what happens without it.

#include "cli_fixture.h"
#include "adb/services/shipped_helper.h"
#include "helper_apk_files.h"

#include "../../support/apk_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kestro::cli {
namespace {
using nlohmann::json;
using testing::CliTest;

class HelperTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        helperDir = scratch / "helper";
        std::filesystem::create_directories(helperDir);
        // Two builds of the helper, told apart by their version codes.
        current = testing::apkWithManifest("io.appium.settings", 810);
        legacy = testing::apkWithManifest("io.appium.settings", 600);
        testing::writeFileBytes(helperDir / "io.appium.settings-8.0.10.apk", current);
        testing::writeFileBytes(helperDir / "io.appium.settings-6.0.0.apk", legacy);
    }

    std::filesystem::path helperDir;
    std::string current;
    std::string legacy;
};

TEST_F(HelperTest, InstallTypeChineseAndRemove) {
    auto box = startBox();
    const std::string host = box->address();

    auto before = run({"-s", host, "helper", "status"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out.rfind("输入助手（io.appium.settings）：没有安装\n当前输入法：com.android.inputmethod.latin/.LatinIME\n", 0), 0u)
        << before.out;

    auto refused = run({"-s", host, "text", "你好，世界"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("kestro helper install"), std::string::npos) << refused.err;
    EXPECT_TRUE(box->events("text").empty());

    auto installed = run({"-s", host, "helper", "install", "--helper-dir", helperDir.string()});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "输入助手安装成功：Success\n现在可以用 kestro text 输入中文了\n");
    // The box lists `cmd`: the helper streams into its package manager, which records its digest.
    auto pushes = box->events("install");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["sha256"], testing::sha256Hex(current)) << "a box at SDK 30 gets the current helper";
    EXPECT_EQ(box->events("install").back()["package"], "io.appium.settings");

    auto typed = run({"-s", host, "text", "你好，世界"});
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(typed.out, "已发送到电视\n");
    std::string arrived;
    for (const auto& event : box->events("text")) arrived += event["text"].get<std::string>();
    EXPECT_EQ(arrived, "你好，世界");
    EXPECT_EQ(box->events("text").back()["ime"], "io.appium.settings/.UnicodeIME");

    auto status = run({"-s", host, "helper", "status"});
    EXPECT_EQ(status.out.rfind("输入助手（io.appium.settings）：已安装\n当前输入法：com.android.inputmethod.latin/.LatinIME\n", 0), 0u)
        << "the previous input method is back: " << status.out;

    auto removed = run({"-s", host, "helper", "remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "已卸载输入助手\n");
    EXPECT_EQ(run({"-s", host, "helper", "status"}).out.find("已安装"), std::string::npos);
    auto again = run({"-s", host, "helper", "remove"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("卸载失败：", 0), 0u) << again.err;
}

// The package follows the box's Android version; below Android 5 nothing is uploaded.
TEST_F(HelperTest, ThePackageFitsTheBoxOrNothingIsInstalled) {
    auto older = startBox([](tvbox::BoxConfig& config) { config.sdk = 22; });
    ::setenv("KESTRO_HELPER_DIR", helperDir.c_str(), 1);
    auto legacyInstall = run({"-s", older->address(), "helper", "install"});
    ::unsetenv("KESTRO_HELPER_DIR");
    EXPECT_EQ(legacyInstall.status, 0) << legacyInstall.err;
    ASSERT_EQ(older->events("install").size(), 1u);
    EXPECT_EQ(older->events("install")[0]["sha256"], testing::sha256Hex(legacy));

    auto ancient = startBox([](tvbox::BoxConfig& config) { config.sdk = 19; });
    auto refused = run({"-s", ancient->address(), "helper", "install", "--helper-dir", helperDir.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "安装失败：这台盒子的系统太旧（Android 5 以下），不能装输入助手\n");
    EXPECT_TRUE(ancient->events("push_start").empty());
    EXPECT_TRUE(ancient->events("install_stream").empty());

    // Packages that cannot be used: nothing is connected.
    std::filesystem::remove(helperDir / "io.appium.settings-6.0.0.apk");
    auto missing = run({"-s", ancient->address(), "helper", "install", "--helper-dir", helperDir.string()});
    EXPECT_EQ(missing.err.rfind("输入助手的安装包不能用：", 0), 0u) << missing.err;
    EXPECT_EQ(ancient->events("connection").size(), 1u) << "only the refused install connected";
}

#if KESTRO_HELPER_APKS_BUILT
// Without a folder named, the packages that came with Kestro go to the box.
TEST_F(HelperTest, ThePackagesThatCameWithKestroAreTheDefault) {
    auto shipped = adb::shippedHelperPackages();
    ASSERT_TRUE(shipped) << "the build puts the helper's packages in its helper/ folder";
    auto box = startBox();
    auto installed = run({"-s", box->address(), "helper", "install"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    ASSERT_EQ(box->events("install").size(), 1u);
    std::ifstream file(shipped->current, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(box->events("install")[0]["sha256"], testing::sha256Hex(bytes));
    EXPECT_NE(run({"-s", box->address(), "helper", "status"}).out.find("已安装"), std::string::npos);
}
#else
// A build without the helper's packages: with no folder named, the command says where to get
// them and connects to nothing.
TEST_F(HelperTest, WithoutPackagesTheCommandSaysWhereToGetThem) {
    auto box = startBox();
    auto refused = run({"-s", box->address(), "helper", "install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("kestro-helper-ime"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("scripts/fetch-helper-apks.sh"), std::string::npos) << refused.err;
    EXPECT_TRUE(box->events("connection").empty());
}
#endif

}  // namespace
}  // namespace kestro::cli
