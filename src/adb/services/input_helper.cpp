/*
 * Finds out whether the input helper is on a box, installs or removes it, and types Unicode text
 * through it. The queries and the typing run shell commands over the caller's connection, while
 * installing and removing go through the general install and uninstall code. For an install, the
 * box's API level is read first and decides which package file is sent. No state is kept between
 * calls, so each answer reflects the box at that moment.
 */
#include "adb/services/input_helper.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/checked_shell.h"
#include "adb/services/device_output.h"
#include "adb/services/install.h"
#include "platform/durations.h"
#include "platform/text.h"

#include <charconv>

namespace kestro::adb {

namespace {

// Counts matches that do not overlap, since the search resumes after the whole match. `part` must
// not be empty: the position would then never advance and the loop would not end.
size_t countOf(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

asio::awaitable<HelperStatus> helperStatus(std::shared_ptr<ADBConnection> connection) {
    const double timeout = platform::durations().shellAction;
    HelperStatus status;
    // The filter matches every package whose name contains it; only the exact line counts.
    const std::string packages = co_await runCheckedCommand(connection, std::string("pm list packages ") + kHelperPackage,
                                                            timeout, CommandOutput::result);
    const std::string wanted = std::string("package:") + kHelperPackage;
    for (size_t begin = 0; begin < packages.size();) {
        // A last line without a newline ends at the text's size; `begin` then becomes size + 1 and
        // stops the loop.
        size_t end = std::min(packages.find('\n', begin), packages.size());
        if (platform::trimmed(std::string_view(packages).substr(begin, end - begin)) == wanted) status.installed = true;
        begin = end + 1;
    }
    const std::string method = platform::trimmed(co_await runCheckedCommand(
        connection, "settings get secure default_input_method", timeout, CommandOutput::result));
    status.activeInputMethod = method == "null" ? "" : method;
    co_return status;
}

asio::awaitable<int> deviceSdk(std::shared_ptr<ADBConnection> connection) {
    const std::string answer = platform::trimmed(co_await runCheckedCommand(
        connection, "getprop ro.build.version.sdk", platform::durations().shellAction, CommandOutput::result));
    int sdk = 0;
    auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), sdk);
    // from_chars stops quietly at the first character that is no digit, so "28x" yields 28 without
    // an error; comparing `end` with the end of the answer rejects it.
    if (answer.empty() || error != std::errc() || end != answer.data() + answer.size() || sdk <= 0) {
        throw ADBError::streamFailed("读不到盒子的 Android 版本");
    }
    co_return sdk;
}

std::optional<std::string> helperPackageFor(int sdk, const HelperPackages& packages) {
    // The newest range is tested first: 30 gives `current`, 23 falls through to `legacy`, 19 gives
    // nothing.
    if (sdk >= kHelperCurrentMinSdk) return packages.current;
    if (sdk >= kHelperLegacyMinSdk) return packages.legacy;
    return std::nullopt;
}

asio::awaitable<std::string> installHelper(std::shared_ptr<ADBConnection> connection, HelperPackages packages,
                                           Progress progress) {
    const int sdk = co_await deviceSdk(connection);
    auto package = helperPackageFor(sdk, packages);
    if (!package) throw ADBError::installFailed(kHelperSystemTooOld);
    co_return co_await install(connection, *package, std::move(progress));
}

asio::awaitable<void> removeHelper(std::shared_ptr<ADBConnection> connection) {
    co_await uninstall(connection, kHelperPackage, "盒子没有卸载输入助手");
}

asio::awaitable<void> sendUnicodeText(std::shared_ptr<ADBConnection> connection, std::string text) {
    // The command travels as the payload of one OPEN: "shell:", the command and a zero byte.
    const size_t room = connection->peerMaxData() > 7 ? connection->peerMaxData() - 7 : 0;
    // With a peer limit of 4096 bytes, `room` is 4089. The lower bound takes over when the limit
    // leaves less than one command needs.
    const auto commands = unicodeTextCommands(text, std::max(room, kMinTextCommandBytes));
    // Commands run strictly one after another, which keeps the text in order. A throw skips the
    // remaining ones, but text typed by earlier commands stays.
    for (const auto& command : commands) {
        // Each `input text` run starts the device's input tool anew, which takes a while on a TV box.
        const double timeout = platform::durations().shellAction * static_cast<double>(1 + countOf(command, "input text "));
        co_await runMarkedCommand(connection, command, kTextStatusMarker, timeout, CommandOutput::failureWhenShown);
    }
}

}  // namespace kestro::adb
