/*
 * Runs the input helper operations against a ShellDevice that plays the box. startOn() begins an
 * operation on the runtime, the test then answers its shell commands in the order they are sent,
 * and awaitFuture() or errorOf() collects the outcome. device.answer() also hands back the command
 * line it received, so most tests check both what was asked and how the reply was understood.
 * Replies carry a status line, and leaving it out or dropping the connection stands for a command
 * that did not finish.
 */
#include "adb/services/input_helper.h"

#include "adb/error.h"
#include "adb/services/checked_shell.h"

#include "shell_device.h"

#include <gtest/gtest.h>

namespace kestro::adb {
namespace {

using testing::awaitFuture;
using testing::ShellDevice;
using testing::startOn;

// The error a started operation ends with.
template <class T>
std::string errorOf(std::future<T>& future) {
    try {
        awaitFuture(future);
    } catch (const ADBError& e) {
        return e.errorDescription();
    }
    return "no error";
}

class InputHelperTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, while the runtime can still carry out the close.
    void TearDown() override { runtime.runSync(device.connection()->close()); }

    // Declared before device, which is built on it; members are destroyed in reverse order, so the
    // runtime outlives the device.
    platform::Runtime runtime;
    ShellDevice device{runtime};
};

TEST_F(InputHelperTest, ACheckedCommandFailsWhenTheDeviceRefusesIt) {
    struct Case {
        const char* what;
        // Decides how text is read when the status is 0. With result it is returned untouched,
        // even "error_count=0"; with failureWhenShown it is searched for a failure line, since
        // some tools print an exception and still exit with 0.
        CommandOutput meaning;
        std::string answer;
        std::string result;  // the output, or the error text
    } cases[] = {
        {"output kept", CommandOutput::result, "package:a.b\nKESTRO_RC=0\n", "package:a.b\n"},
        {"refused with a line", CommandOutput::result,
         "Error: Could not access the Package Manager.  Is the system running?\nKESTRO_RC=1\n",
         "Error: Could not access the Package Manager.  Is the system running?"},
        {"refused without a word", CommandOutput::result, "KESTRO_RC=2\n", "退出码 2"},
        {"refused in other words", CommandOutput::result, "\nsomething odd\nKESTRO_RC=3\n", "something odd"},
        {"an exception with status 0", CommandOutput::failureWhenShown,
         "Exception occurred while executing 'text':\njava.lang.NullPointerException: Attempt to get length of null "
         "array\n\tat com.android.server.input.InputShellCommand.sendText(Unknown Source)\nKESTRO_RC=0\n",
         "java.lang.NullPointerException: Attempt to get length of null array"},
        {"only linker noise", CommandOutput::failureWhenShown, "WARNING: linker: libdvm.so has text relocations.\nKESTRO_RC=0\n",
         "WARNING: linker: libdvm.so has text relocations.\n"},
        {"result text that looks like an error", CommandOutput::result, "error_count=0\nKESTRO_RC=0\n", "error_count=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto running = startOn(runtime, runCheckedCommand(device.connection(), "input keyevent 3", 10, c.meaning));
        EXPECT_EQ(device.answer(c.answer), "input keyevent 3; echo KESTRO_RC=$?");
        // A status other than 0 fails in either mode. The error text is a line from the output if
        // there is one, such as "something odd", and otherwise the exit code, as in "退出码 2".
        try {
            EXPECT_EQ(awaitFuture(running), c.result);
        } catch (const ADBError& e) {
            EXPECT_EQ(e.errorDescription(), c.result);
        }
    }
}

TEST_F(InputHelperTest, ACheckedCommandWithoutItsStatusLineDidNotWork) {
    // The box takes the command and never answers: the deadline ends the wait.
    auto silent = startOn(runtime, runCheckedCommand(device.connection(), "reboot", 0.3, CommandOutput::failureWhenShown));
    EXPECT_EQ(device.acceptSilently(), "reboot; echo KESTRO_RC=$?");
    EXPECT_EQ(errorOf(silent), "操作超时");
    // Giving up must also close the stream, so the next message the box reads is a close.
    EXPECT_EQ(device.pipe().read().command, A_CLSE);
    // The connection drops while the command runs.
    auto dropped = startOn(runtime, runCheckedCommand(device.connection(), "input text 'a'", 10, CommandOutput::failureWhenShown));
    device.acceptAndDrop();
    // A dropped connection is reported as such at once and does not wait for the deadline of 10.
    EXPECT_EQ(errorOf(dropped), "未连接到设备");
}

TEST_F(InputHelperTest, StatusNamesTheHelperOnlyWhenItsExactPackageIsInstalled) {
    struct Case {
        std::string packages;
        std::string method;
        // The package list can hold longer names that contain the one asked for, such as
        // "io.appium.settings.test", so a line has to match in full once its line end is removed.
        bool installed;
        std::string active;
    } cases[] = {
        {"package:io.appium.settings\n", "io.appium.settings/.UnicodeIME\n", true, "io.appium.settings/.UnicodeIME"},
        {"package:io.appium.settings\r\n", "com.google.android.tvkeyboard/com.google.android.leanback.ime.LeanbackImeService\n",
         true, "com.google.android.tvkeyboard/com.google.android.leanback.ime.LeanbackImeService"},
        {"package:io.appium.settings.test\npackage:io.appium.settingsx\n", "null\n", false, ""},
        {"", "null\n", false, ""},
    };
    for (const auto& c : cases) {
        // Two commands run one after the other, packages first and then the input method, and the
        // answers below must keep that order. The settings tool prints "null" for an unset value,
        // which becomes an empty name.
        auto asking = startOn(runtime, helperStatus(device.connection()));
        EXPECT_EQ(device.answer(c.packages + "KESTRO_RC=0\n"), "pm list packages io.appium.settings; echo KESTRO_RC=$?");
        EXPECT_EQ(device.answer(c.method + "KESTRO_RC=0\n"), "settings get secure default_input_method; echo KESTRO_RC=$?");
        auto status = awaitFuture(asking);
        EXPECT_EQ(status.installed, c.installed) << c.packages;
        EXPECT_EQ(status.activeInputMethod, c.active);
        // Installed and selected are separate facts: in the second row the helper is present while
        // another keyboard is active.
        EXPECT_EQ(status.helperSelected(), c.active == kUnicodeInputMethod);
    }
    // A package manager that cannot answer is not a missing helper.
    auto failing = startOn(runtime, helperStatus(device.connection()));
    // One answer is enough, because a failed package query ends the operation before the input
    // method is asked for.
    device.answer("cmd: Can't find service: package\nKESTRO_RC=20\n");
    EXPECT_EQ(errorOf(failing), "cmd: Can't find service: package");
}

TEST_F(InputHelperTest, RemovingTheHelperNeedsTheWordSuccess) {
    struct Case {
        std::string answer;
        std::string error;
    } cases[] = {
        {"Success\nKESTRO_RC=0\n", "no error"},
        // Old package managers report a failure with status 0.
        {"Failure [DELETE_FAILED_INTERNAL_ERROR]\nKESTRO_RC=0\n", "Failure [DELETE_FAILED_INTERNAL_ERROR]"},
        {"Failure [not installed for 0]\nKESTRO_RC=1\n", "Failure [not installed for 0]"},
        {"KESTRO_RC=0\n", "盒子没有卸载输入助手"},
    };
    for (const auto& c : cases) {
        auto removing = startOn(runtime, removeHelper(device.connection()));
        EXPECT_EQ(device.answer(c.answer), "pm uninstall io.appium.settings; echo KESTRO_RC=$?");
        // Status 0 is not proof of removal. A "Failure" line is passed on as the error, and an
        // answer with neither word gets a fixed text of its own.
        EXPECT_EQ(errorOf(removing), c.error) << c.answer;
    }
}

TEST_F(InputHelperTest, TheSdkIsANumberOrAnError) {
    struct Case {
        std::string answer;
        // Empty where the answer must be refused: no digits, trailing letters as in "25x", or 0. A
        // carriage return before the line end is tolerated.
        std::optional<int> sdk;
    } cases[] = {
        {"30\n", 30}, {"19\r\n", 19}, {"\n", std::nullopt}, {"abc\n", std::nullopt}, {"0\n", std::nullopt}, {"25x\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto asking = startOn(runtime, deviceSdk(device.connection()));
        EXPECT_EQ(device.answer(c.answer + "KESTRO_RC=0\n"), "getprop ro.build.version.sdk; echo KESTRO_RC=$?");
        if (c.sdk) {
            EXPECT_EQ(awaitFuture(asking), *c.sdk);
        } else {
            EXPECT_EQ(errorOf(asking), "操作失败：读不到盒子的 Android 版本") << c.answer;
        }
    }
}

TEST(HelperPackageTest, TheBoxVersionChoosesThePackage) {
    const HelperPackages packages{"/usr/share/kestro/appium-settings-8.0.10.apk", "/usr/share/kestro/appium-settings-6.0.0.apk"};
    struct Case {
        // The rows sit on both sides of each limit: 26 and up takes the current package, 21 to 25
        // the legacy one, and 20 or lower has none.
        int sdk;
        std::optional<std::string> package;
    } cases[] = {
        {34, packages.current}, {26, packages.current}, {25, packages.legacy}, {21, packages.legacy},
        {20, std::nullopt},     {19, std::nullopt},     {1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(helperPackageFor(c.sdk, packages), c.package) << c.sdk;
}

TEST_F(InputHelperTest, UnicodeTextReportsWhatTheBoxSaid) {
    struct Case {
        const char* what;
        std::string answer;
        std::string error;
    } cases[] = {
        {"typed", "KESTRO_TEXT=0\n", "no error"},
        {"the input tool failed", "Exception occurred while executing 'text':\njava.lang.NullPointerException: Attempt to "
         "get length of null array\nKESTRO_TEXT=0\n",
         "java.lang.NullPointerException: Attempt to get length of null array"},
        {"the helper could not be selected", "KESTRO_TEXT=1\n", "退出码 1"},
    };
    for (const auto& c : cases) {
        auto sending = startOn(runtime, sendUnicodeText(device.connection(), "你好，世界"));
        // These commands print their own marker, KESTRO_TEXT=, in place of KESTRO_RC=. The short
        // text fits in one command, so element 0 is all that is sent. The second row shows that an
        // exception in the output counts as a failure even with status 0.
        EXPECT_EQ(device.answer(c.answer), unicodeTextCommands("你好，世界").at(0));
        EXPECT_EQ(errorOf(sending), c.error) << c.what;
    }
    auto dropped = startOn(runtime, sendUnicodeText(device.connection(), "你好"));
    device.acceptAndDrop();
    EXPECT_EQ(errorOf(dropped), "未连接到设备");
}

TEST(UnicodeTextPayloadTest, CommandsFitWhatAnOldBoxTakesInOneMessage) {
    platform::Runtime runtime;
    ShellDevice oldBox(runtime, 4096);
    std::string paragraph;
    for (int k = 0; k < 200; ++k) paragraph += "今天晚上的电视节目很精彩。";  // 2,400 characters
    auto sending = startOn(runtime, sendUnicodeText(oldBox.connection(), paragraph));
    // The opening message holds "shell:" and a closing zero byte besides the command, 7 bytes in
    // all, which leaves 4096 - 7 = 4089 for the command itself.
    const auto expected = unicodeTextCommands(paragraph, 4096 - 7);
    // Without a split the loop below would prove nothing about several commands, so the test stops
    // here.
    ASSERT_GT(expected.size(), 1u);
    for (const auto& command : expected) {
        // Each command needs its own status 0, and the commands must arrive in the order of the
        // text or the paragraph would be typed out of order.
        EXPECT_EQ(oldBox.answer("KESTRO_TEXT=0\n"), command);
        EXPECT_LE(oldBox.lastOpenSize(), 4096u);
    }
    EXPECT_EQ(errorOf(sending), "no error");
    // This test has no fixture whose TearDown() would close the connection, so it does so itself
    // while the runtime still exists.
    runtime.runSync(oldBox.connection()->close());
}

}  // namespace
}  // namespace kestro::adb
