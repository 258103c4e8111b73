/*
 * Checks the text shown when an action fails, which depends on the action and on the exception
 * that ended it. Errors are passed as exception_ptr, so the functions can tell their types apart
 * without the test throwing anything.
 */
#include "cli/actions.h"

#include "adb/error.h"
#include "adb/services/actions.h"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

// A refusal is the box's own line after what was refused; the line cannot drive the terminal.
TEST(OutcomeTextTest, RefusalsSayWhatWasRefused) {
    const auto refused = std::make_exception_ptr(adb::ADBError::refused("Error: Unknown key code: \x1b[2JBLUE"));
    const std::pair<ActionKind, std::string> cases[] = {
        {ActionKind::key, "发送失败：Error: Unknown key code: \uFFFD[2JBLUE"},
        {ActionKind::text, "发送失败：Error: Unknown key code: \uFFFD[2JBLUE"},
        {ActionKind::reboot, "重启失败：Error: Unknown key code: \uFFFD[2JBLUE"},
        {ActionKind::uninstall, "卸载失败：Error: Unknown key code: \uFFFD[2JBLUE"},
        {ActionKind::install, "卸载失败：Error: Unknown key code: \uFFFD[2JBLUE"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(failureText(kind, refused), text);

    // These errors have a full sentence of their own, so no "failed" prefix for the action goes
    // before it.
    EXPECT_EQ(failureText(ActionKind::key, std::make_exception_ptr(adb::ADBError::notConnected())), "未连接到设备");
    EXPECT_EQ(failureText(ActionKind::text, std::make_exception_ptr(adb::HelperMissingError())),
              "电视上没有装输入助手，不能输入中文等非英文字符：请先运行 “kestro helper install” 装上输入助手，再发送");
}

TEST(OutcomeTextTest, InstallFailuresCarryAHint) {
    const auto failed = std::make_exception_ptr(adb::ADBError::installFailed("Failure [INSTALL_FAILED_OLDER_SDK: x]"));
    EXPECT_EQ(failureText(ActionKind::install, failed), "安装失败：Failure [INSTALL_FAILED_OLDER_SDK: x]");
    // The hint is found although more text follows the failure code inside the brackets, and it is
    // returned apart from the message. An error that is no install failure, such as a timeout, has
    // none.
    EXPECT_EQ(installHintFor(failed), "盒子的 Android 版本太旧，装不了这个应用");
    EXPECT_EQ(installHintFor(std::make_exception_ptr(adb::ADBError::timeout())), std::nullopt);
}

}  // namespace
}  // namespace kestro::cli
