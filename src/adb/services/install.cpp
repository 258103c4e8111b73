#include "adb/services/install.h"

#include "adb/connection.h"
#include "adb/deadline.h"
#include "adb/services/checked_shell.h"
#include "adb/services/device_output.h"
#include "adb/services/shell.h"
#include "apk/package_name.h"
#include "platform/durations.h"
#include "platform/tasks.h"
#include "platform/text.h"

#include <chrono>

namespace kestro::adb {

namespace installation {

std::string scriptFor(const InstallOptions& options) {
    std::string text = kScript;
    if (options.allowDowngrade) text.replace(text.find("pm install -r") + 13, 0, " -d");
    return text;
}

bool isFinished(std::string_view text) {
    return text.find("Success") != std::string_view::npos || text.find("Failure") != std::string_view::npos ||
           text.find(kExitMarker) != std::string_view::npos;
}

std::string verdict(const std::string& outcome, bool stillConnected) {
    auto contains = [&](std::string_view word) { return outcome.find(word) != std::string::npos; };
    std::string withoutMarker = outcome;
    for (size_t at; (at = withoutMarker.find("KESTRO_EXIT=0")) != std::string::npos;) withoutMarker.erase(at, 13);
    const std::string cleaned = platform::trimmed(withoutMarker);

    if (contains("Success")) return cleaned.empty() ? "Success" : cleaned;
    if (contains("KESTRO_EXIT=0") && !contains("Failure")) return cleaned.empty() ? "Success" : cleaned;
    if (contains("Failure") || contains(kExitMarker)) throw ADBError::installFailed(cleaned.empty() ? "未知错误" : cleaned);
    if (stillConnected) {
        throw ADBError::installFailed("电视上可能已经装好了，但手机没收到安装完成的回执，请在电视上检查一下");
    }
    throw ADBError::installFailed("安装过程中和盒子的连接断了，请在电视上看一下是否已经装好");
}

}  // namespace installation

namespace {
using MaybeText = std::optional<std::string>;

// What an install keeps of the package manager's log: its last lines carry the verdict, and a box
// that prints megabytes must not make every look for it scan them all.
CollectedData verdictOutput() { return CollectedData(64 * 1024, CollectedData::WhenFull::dropOldest); }

asio::awaitable<MaybeText> runScript(std::shared_ptr<ADBConnection> connection, std::string script) {
    std::function<bool(const std::string&)> finished = installation::isFinished;
    co_return co_await shell(connection, std::move(script), platform::durations().installScript, std::move(finished),
                             verdictOutput());
}

// Reads the log again every few seconds over short commands of their own, so a broken or silent
// script stream does not hide a verdict that the log already holds.
asio::awaitable<MaybeText> pollLog(std::shared_ptr<ADBConnection> connection) {
    const auto& timing = platform::durations();
    auto deadline = std::chrono::steady_clock::now() + platform::toNanoseconds(timing.installDeadline);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        co_await platform::sleepFor(timing.installPollInterval);
        std::optional<std::string> reading;
        try {
            reading = co_await shell(connection, std::string("cat ") + installation::kLogPath + " 2>/dev/null",
                                     timing.installPollQuery, nullptr, verdictOutput());
        } catch (...) {
        }
        if (reading && installation::isFinished(*reading)) co_return reading;
        if (!connection->isConnected()) co_return std::nullopt;
    }
}

asio::awaitable<void> cleanUp(std::shared_ptr<ADBConnection> connection) {
    try {
        co_await shell(connection, std::string("rm -f ") + installation::kRemotePackagePath + " " + installation::kLogPath,
                                   platform::durations().shellAction);
    } catch (...) {
    }
}
}  // namespace

asio::awaitable<std::string> install(std::shared_ptr<ADBConnection> connection, std::string apkPath, Progress progress,
                                     InstallOptions options) {
    co_await push(connection, apkPath, installation::kRemotePackagePath, std::move(progress));

    platform::TaskGroup<MaybeText> group(connection->executor());
    group.add(runScript(connection, installation::scriptFor(options)));
    group.add(pollLog(connection));
    std::optional<std::string> outcome;
    std::optional<std::string> fallback;
    std::exception_ptr failure;
    for (;;) {
        auto result = co_await group.next();
        if (!result) break;
        if (result->error) {
            failure = result->error;
            break;
        }
        if (!result->value || !*result->value) continue;
        std::string text = std::move(**result->value);
        if (installation::isFinished(text)) {
            outcome = std::move(text);
            break;
        }
        if (!fallback || fallback->empty()) fallback = std::move(text);
    }
    // Whatever decided, the other child is stopped and awaited; nothing of it outlives the install.
    group.cancelAll();
    co_await group.waitAll();
    if (failure) std::rethrow_exception(failure);
    if (!outcome) outcome = fallback.value_or("");

    connection->spawn(cleanUp(connection));
    co_return installation::verdict(*outcome, connection->isConnected());
}

asio::awaitable<void> uninstall(std::shared_ptr<ADBConnection> connection, std::string packageName,
                                std::string whenSilent) {
    if (!apk::isValidPackageName(packageName)) throw std::invalid_argument("包名不对：" + deviceLine(packageName, 64));
    const std::string answer = co_await runCheckedCommand(connection, "pm uninstall " + packageName,
                                                          platform::durations().shellAction, CommandOutput::result);
    // Old package managers end with status 0 whatever happened; only "Success" says it worked.
    if (answer.find("Success") == std::string::npos) {
        std::string line = actionFailure(answer).value_or(deviceLine(answer));
        if (line.empty()) line = whenSilent.empty() ? "盒子没有卸载 " + packageName : whenSilent;
        throw ADBError::refused(line);
    }
}

}  // namespace kestro::adb
