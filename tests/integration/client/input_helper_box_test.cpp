// The helper's management against the virtual box, over a real connection.
#include "adb/services/input_helper.h"

#include "adb/error.h"

#include "tvbox/device_state.h"
#include "../../support/client_fixture.h"
#include "../../support/temp_dir.h"
#include "../../support/test_files.h"
#include "../../support/apk_builder.h"

#include <gtest/gtest.h>

namespace kestro::adb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientTest;

// Runs the helper's version check and installation on boxes that differ in the Android version
// they report.
class HelperOnBoxTest : public ClientTest {
protected:
    // The base class winds up first, so the package files stay on disk until the client and the
    // boxes are done with.
    void TearDown() override {
        ClientTest::TearDown();
        fs::remove_all(folder);
    }

    // The two helper packages: real package layouts with different contents, so the box's record
    // of the upload tells which one went.
    HelperPackages writePackages() {
        testing::ManifestSpec current;
        current.package = kHelperPackage;
        current.versionName = "8.0.10";
        // A copy, so both packages share one package name and differ in the version name alone,
        // which is enough to give the files different hashes.
        testing::ManifestSpec legacy = current;
        legacy.versionName = "6.0.0";
        const fs::path currentPath = folder / "settings_apk-debug-8.0.10.apk";
        const fs::path legacyPath = folder / "settings_apk-debug-6.0.0.apk";
        testing::writeFileBytes(currentPath, testing::apkBytes(current));
        testing::writeFileBytes(legacyPath, testing::apkBytes(legacy));
        return {currentPath.string(), legacyPath.string()};
    }

    std::shared_ptr<tvbox::Box> boxWithSdk(const std::string& sdk) {
        return startBox([&](tvbox::BoxConfig& config) { config.extraProperties["ro.build.version.sdk"] = sdk; });
    }

    // The test framework builds a new fixture for each test, so each one starts with its own
    // folder.
    fs::path folder = testing::makeTempDir("kestro-helper");
};

TEST_F(HelperOnBoxTest, ReadsTheBoxVersion) {
    EXPECT_EQ(run(deviceSdk(connected(*boxWithSdk("30")))), 30);
    EXPECT_EQ(run(deviceSdk(connected(*boxWithSdk("19")))), 19);
    auto unknown = connected(*boxWithSdk(""));
    // The failure line is reached only if the call returns normally; an exception of another type
    // passes the catch and fails the test as well.
    try {
        run(deviceSdk(unknown));
        ADD_FAILURE() << "no error";
    } catch (const ADBError& e) {
        EXPECT_EQ(e.errorDescription(), "操作失败：读不到盒子的 Android 版本");
    }
}

// 26 and 25 are the two sides of the boundary: from 26 up the current package goes, below it the
// legacy one. 30 and 21 check a version further away on each side.
TEST_F(HelperOnBoxTest, InstallsThePackageThatFitsTheBox) {
    const auto packages = writePackages();
    struct Case {
        std::string sdk;
        std::string package;
    } cases[] = {{"30", packages.current}, {"26", packages.current}, {"25", packages.legacy}, {"21", packages.legacy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdk);
        auto box = boxWithSdk(c.sdk);
        EXPECT_EQ(run(installHelper(connected(*box), packages)), "Success");
        auto installed = box->waitForEvent("install", 5s);
        ASSERT_TRUE(installed);
        EXPECT_EQ((*installed)["verdict"], "Success");
        auto helper = box->device().package(kHelperPackage);
        ASSERT_TRUE(helper);
        // Both packages install under the same name, so only the contents of the file the box now
        // holds show which one was sent.
        EXPECT_EQ(testing::sha256OfFile(*box->hostPath(helper->path)), testing::sha256OfFile(c.package));
    }
}

// The version is checked before anything is sent: the box records neither an upload nor an
// install, and the connection stays usable after the refusal.
TEST_F(HelperOnBoxTest, ABoxTooOldForTheHelperGetsNothing) {
    auto box = boxWithSdk("19");
    auto c = connected(*box);
    try {
        // Both package files exist, so the error can only come from the box's version, not from a
        // missing file.
        run(installHelper(c, writePackages()));
        ADD_FAILURE() << "installed";
    } catch (const ADBError& e) {
        EXPECT_EQ(e.kind(), ADBError::Kind::installFailed);
        EXPECT_EQ(e.errorDescription(), std::string("安装失败：") + kHelperSystemTooOld);
    }
    EXPECT_TRUE(box->events("push").empty());
    EXPECT_TRUE(box->events("install").empty());
    EXPECT_TRUE(c->isConnected());
}

}  // namespace
}  // namespace kestro::adb
