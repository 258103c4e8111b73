#pragma once

#include "adb/services/push.h"
#include "adb/services/unicode_text.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestro::adb {

class ADBConnection;

// Whether the helper app is on the box, and which input method the box uses now.
struct HelperStatus {
    bool installed = false;
    std::string activeInputMethod;  // empty when the box reports none ("null")
    bool helperSelected() const { return activeInputMethod == kUnicodeInputMethod; }
};

// Asks the box's package manager (`pm list packages io.appium.settings`) and settings
// (`settings get secure default_input_method`). Throws ADBError (runCheckedCommand()) when either
// fails, so a package manager that cannot answer is never taken for a missing helper.
asio::awaitable<HelperStatus> helperStatus(std::shared_ptr<ADBConnection> connection);

// The box's Android API level (`getprop ro.build.version.sdk`). Throws ADBError::streamFailed when
// the box gives no number.
asio::awaitable<int> deviceSdk(std::shared_ptr<ADBConnection> connection);

// The helper's package files, one per range of Android versions the build ships.
struct HelperPackages {
    std::string current;  // version 8.0.10, Android 8.0 (API level 26) and later
    std::string legacy;   // version 6.0.0, API levels 21 to 25
};
inline constexpr int kHelperCurrentMinSdk = 26;
inline constexpr int kHelperLegacyMinSdk = 21;
inline constexpr const char* kHelperSystemTooOld = "这台盒子的系统太旧（Android 5 以下），不能装输入助手";

// The package file for a box of API level `sdk`; nothing below 21, where the helper does not run.
std::optional<std::string> helperPackageFor(int sdk, const HelperPackages& packages);

// Installs the helper package that fits the box through the normal install (upload with progress,
// the package manager's verdict, clean-up) and returns the verdict's text. A box below API level 21
// gets ADBError::installFailed(kHelperSystemTooOld) before anything is uploaded.
asio::awaitable<std::string> installHelper(std::shared_ptr<ADBConnection> connection, HelperPackages packages,
                                           Progress progress = nullptr);

// Uninstalls the helper (`pm uninstall io.appium.settings`). Throws ADBError::refused with the
// package manager's words when it does not answer "Success".
asio::awaitable<void> removeHelper(std::shared_ptr<ADBConnection> connection);

// Types `text` (any Unicode) into the focused field through the helper's input method, with the
// commands of unicodeTextCommands() sized to what the box takes in one message; the box's previous
// input method is selected again by each command, also when typing fails. The helper must be
// installed (helperStatus()); without it nothing is typed and the box's refusal is the error.
// Throws ADBError: refused with the box's line when typing failed, notConnected when the
// connection dropped before the box reported, timeout when it did not report in time.
asio::awaitable<void> sendUnicodeText(std::shared_ptr<ADBConnection> connection, std::string text);

}  // namespace kestro::adb
