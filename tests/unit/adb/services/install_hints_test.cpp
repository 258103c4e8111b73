/*
 * Checks how the package manager's failure text becomes advice for the user and, for a signature
 * conflict, the name of the package in the way. Both tests walk a table of literal texts, hand
 * each one to installHint or incompatiblePackage and compare the optional that comes back, so no
 * device is involved. An empty optional is a proper answer in both tables: the text gives no
 * ground for a hint or a name. The update-incompatible failure is the one code for which both
 * tables expect a result.
 */
#include "adb/services/install_hints.h"

#include <gtest/gtest.h>

namespace kestro::adb {
namespace {

// The code has to match as a whole word and in upper case: INSTALL_FAILED_OLDER_SDK has a hint,
// but the same code with an S after it, an X before it or in lower case has none, so a plain
// substring search would fail here. What follows the code, be it a colon with details, a bracket
// or the end of the text, does not change the hint.
TEST(InstallHintsTest, EachCommonFailureCodeHasItsHint) {
    const std::string storage = "盒子的存储空间不够：删掉一些不用的应用或文件后再装";
    const std::string signatures = "盒子上已有签名不同的同名应用：先卸载旧的应用再装";
    // Four different codes lead to this one text, because the remedy is the same for them:
    // download the package again.
    const std::string damaged = "这不是一个完好的安装包，可能已经损坏：请重新下载";
    const std::string processor = "这个安装包不是为盒子的处理器做的：请找适合这台盒子的版本";
    const std::string verification = "盒子的安全检查没有通过这个安装包：请确认它来自可信的地方";
    struct Case {
        std::string failure;  // as the package manager words it
        // Compared as an optional, so std::nullopt demands that there is no hint at all; an empty
        // string in its place would fail the row.
        std::optional<std::string> hint;
    } cases[] = {
        {"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", storage},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package tv.example signatures do not match previously installed "
         "version; ignoring!]",
         signatures},
        {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", "盒子上装的版本比这个安装包新：要装旧版本，请先卸载盒子上的版本"},
        {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 1 is older than current 2]",
         "盒子上装的版本比这个安装包新：要装旧版本，请先卸载盒子上的版本"},
        {"Failure [INSTALL_FAILED_OLDER_SDK: Failed parse during installPackageLI: /data/app/vmdl.tmp/base.apk "
         "(at Binary XML file line #7): Requires newer sdk version #30 (current version is #25)]",
         "盒子的 Android 版本太旧，装不了这个应用"},
        {"Failure [INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113]", processor},
        {"Failure [INSTALL_FAILED_CPU_ABI_INCOMPATIBLE]", processor},
        {"Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES: Failed to collect certificates from /data/app/vmdl.tmp/base.apk: "
         "Attempt to get length of null array]",
         "这个安装包没有签名，盒子不装没签名的应用"},
        {"Failure [INSTALL_PARSE_FAILED_INCONSISTENT_CERTIFICATES]", "这个安装包的签名不完整，可能已经损坏：请重新下载"},
        {"Failure [INSTALL_FAILED_INVALID_APK: Split lib_slice was defined multiple times]", damaged},
        {"Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/local/tmp/kestro_install.apk: Failed to load asset "
         "path /data/local/tmp/kestro_install.apk]",
         damaged},
        {"Failure [INSTALL_PARSE_FAILED_MANIFEST_MALFORMED: Failed parse during installPackageLI]", damaged},
        {"Failure [INSTALL_PARSE_FAILED_UNEXPECTED_EXCEPTION: Failed to read manifest]", damaged},
        {"Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]", "这是只给开发测试用的安装包，盒子不让直接装：请用正式版本"},
        {"Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]",
         "盒子关掉了从外部安装应用：请在盒子的设置里允许安装未知来源的应用后再试"},
        {"Failure [INSTALL_FAILED_VERIFICATION_FAILURE]", verification},
        {"Failure [INSTALL_FAILED_VERIFICATION_TIMEOUT]", verification},
        {"Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package tv.b attempting to redeclare permission tv.a.X already "
         "owned by tv.a]",
         "这个应用的权限和盒子上另一个应用冲突：先卸载那个应用再装"},
        {"Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install tv.example without first uninstalling.]",
         "盒子上已经装了这个应用：先卸载它再装"},
        // The code can stand anywhere in the collected log.
        {"Performing Streamed Install\nadb: failed to install a.apk: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"
         "KESTRO_EXIT=1",
         storage},
        // No hint for codes without one, for look-alikes, or for no code at all.
        {"Failure [INSTALL_FAILED_INTERNAL_ERROR]", std::nullopt},
        {"Failure [INSTALL_FAILED_ABORTED: User rejected permissions]", std::nullopt},
        {"Failure [INSTALL_FAILED_OLDER_SDKS]", std::nullopt},
        {"Failure [XINSTALL_FAILED_OLDER_SDK]", std::nullopt},
        {"Failure [install_failed_older_sdk]", std::nullopt},
        {"安装过程中和盒子的连接断了，请在电视上看一下是否已经装好", std::nullopt},
        {"", std::nullopt},
        // An unknown code first does not hide a known one after it.
        {"Failure [INSTALL_FAILED_INTERNAL_ERROR] INSTALL_FAILED_INSUFFICIENT_STORAGE", storage},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed failure text tells
    // which row it was.
    for (const auto& c : cases) EXPECT_EQ(installHint(c.failure), c.hint) << c.failure;
}

// The name is what stands between the word package, capitalised or not, and the word signatures,
// and it counts only under the update-incompatible code. "Existing package tv.box_2.app signatures
// do not match" gives tv.box_2.app, so digits and underscores belong to a name. A text that breaks
// off right after com.example.tv gives nothing, and neither does a gap with no name in it.
TEST(InstallHintsTest, TheIncompatiblePackageIsTakenFromEitherWording) {
    struct Case {
        std::string failure;
        // The bare name without the words around it. A name with a forbidden character is dropped
        // whole, not cut down to its valid part: com.x;reboot must give std::nullopt and not
        // com.x.
        std::optional<std::string> package;
    } cases[] = {
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example.tv signatures do not match previously "
         "installed version; ignoring!]",
         "com.example.tv"},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example.tv signatures do not match the previously "
         "installed version; ignoring!]",
         "com.example.tv"},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package com.example.tv signatures do not match newer "
         "version; ignoring!]",
         "com.example.tv"},
        {"adb: failed to install x.apk: Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package tv.box_2.app "
         "signatures do not match newer version; ignoring!]\nKESTRO_EXIT=1",
         "tv.box_2.app"},
        // The oldest systems name no package.
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE]", std::nullopt},
        // Another failure that happens to use the same words.
        {"Failure [INSTALL_FAILED_SHARED_USER_INCOMPATIBLE: Package com.example.tv has no signatures that match those "
         "in shared user android.media; ignoring!]",
         std::nullopt},
        // A name that could not be a package stays out of any command line.
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.x;reboot signatures do not match]", std::nullopt},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package $(reboot) signatures do not match]", std::nullopt},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package  signatures do not match]", std::nullopt},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example.tv", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(incompatiblePackage(c.failure), c.package) << c.failure;
}

}  // namespace
}  // namespace kestro::adb
