#include "adb/services/install.h"

#include "adb/connection.h"
#include "adb/deadline.h"
#include "adb/services/checked_shell.h"
#include "adb/services/device_output.h"
#include "adb/services/shell.h"
#include "adb/stream.h"
#include "apk/apk_info.h"
#include "apk/package_name.h"
#include "platform/byte_source.h"
#include "platform/durations.h"
#include "platform/oneshot.h"
#include "platform/tasks.h"
#include "platform/text.h"
#include "platform/watchdog.h"

#include <chrono>
#include <random>

namespace kestro::adb {

namespace installation {

LegacyPaths legacyPaths(std::string_view token) {
    const std::string base = "/data/local/tmp/kestro_install_" + std::string(token);
    return LegacyPaths{base + ".apk", base + ".log"};
}

std::string newToken() {
    std::random_device entropy;
    std::uniform_int_distribution<uint64_t> draw;
    const uint64_t value = (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^ draw(entropy);
    constexpr char kHex[] = "0123456789abcdef";
    std::string token(16, '0');
    for (int k = 0; k < 16; ++k) token[k] = kHex[(value >> (4 * (15 - k))) & 0xF];
    return token;
}

std::string scriptFor(const InstallOptions& options, const LegacyPaths& paths) {
    return "rm -f " + paths.log + "; pm install -r " + (options.allowDowngrade ? "-d " : "") + paths.package + " > " +
           paths.log + " 2>&1; echo " + kExitMarker + "$? >> " + paths.log + "; cat " + paths.log;
}

std::string streamedService(uint64_t size, const InstallOptions& options, bool abbExec) {
    if (abbExec) {
        std::string service = "abb_exec:package";
        for (std::string_view word : {"install", "-r"}) (service += '\0') += word;
        if (options.allowDowngrade) service += std::string(1, '\0') + "-d";
        return service + std::string(1, '\0') + "-S" + std::string(1, '\0') + std::to_string(size);
    }
    return std::string("exec:cmd package 'install' -r ") + (options.allowDowngrade ? "-d " : "") + "-S " +
           std::to_string(size);
}

bool isFinished(std::string_view text) {
    return text.find("Success") != std::string_view::npos || text.find("Failure") != std::string_view::npos ||
           text.find(kExitMarker) != std::string_view::npos;
}

std::string verdict(const std::string& outcome, bool stillConnected) {
    auto contains = [&](std::string_view word) { return outcome.find(word) != std::string::npos; };
    // The marker is the script's own bookkeeping, never words for a person: each one goes, with
    // its status, and so does the line break before it when the marker stood on a line of its own.
    std::string cleaned;
    std::optional<bool> exitedCleanly;
    const std::string_view marker = kExitMarker;
    for (size_t at = 0;;) {
        const size_t found = outcome.find(marker, at);
        if (found == std::string::npos) {
            cleaned.append(outcome, at, std::string::npos);
            break;
        }
        cleaned.append(outcome, at, found - at);
        size_t end = found + marker.size();
        const size_t digits = end;
        while (end < outcome.size() && outcome[end] >= '0' && outcome[end] <= '9') ++end;
        const bool zero = end == digits + 1 && outcome[digits] == '0';
        exitedCleanly = exitedCleanly.value_or(true) && zero;
        at = end;
    }
    cleaned = platform::trimmed(cleaned);

    if (contains("Success")) return cleaned.empty() ? "Success" : cleaned;
    if (exitedCleanly.value_or(false) && !contains("Failure")) return cleaned.empty() ? "Success" : cleaned;
    if (contains("Failure") || exitedCleanly.has_value()) throw ADBError::installFailed(cleaned.empty() ? "未知错误" : cleaned);
    if (stillConnected) {
        throw ADBError::installFailed("电视上可能已经装好了，但手机没收到安装完成的回执，请在电视上检查一下");
    }
    throw ADBError::installFailed("安装过程中和盒子的连接断了，请在电视上看一下是否已经装好");
}

std::optional<int64_t> listedVersion(std::string_view listing, std::string_view package) {
    const std::string prefix = "package:" + std::string(package) + " ";
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (!line.starts_with(prefix)) continue;
        const size_t at = line.find("versionCode:", prefix.size());
        if (at == std::string_view::npos) return std::nullopt;
        int64_t value = 0;
        bool any = false;
        for (size_t k = at + 12; k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k) {
            if (value > (INT64_MAX - 9) / 10) return std::nullopt;
            value = value * 10 + (line[k] - '0');
            any = true;
        }
        if (any) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace installation

namespace {
using MaybeText = std::optional<std::string>;

// What an install keeps of the package manager's log: its last lines carry the verdict, and a box
// that prints megabytes must not make every look for it scan them all.
CollectedData verdictOutput() { return CollectedData(64 * 1024, CollectedData::WhenFull::dropOldest); }

// How many times a broken install tries to reach the box again before it gives up on a verdict.
constexpr int kVerdictReconnectAttempts = 3;

// The package the APK says it holds, for asking the box afterwards whether it is installed. A file
// our reader cannot read is left to the package manager to judge.
std::optional<apk::ApkInfo> packageInApk(const std::string& apkPath) {
    try {
        auto info = apk::readApkInfo(apkPath);
        if (apk::isValidPackageName(info.packageName)) return info;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The installed version of `package`, or nothing when the package manager lists none (not
// installed, an answer without versions, or no answer at all).
asio::awaitable<std::optional<int64_t>> installedVersion(std::shared_ptr<ADBConnection> connection, std::string package) {
    std::string listing;
    try {
        listing = co_await shell(connection, "pm list packages --show-versioncode " + package,
                                 platform::durations().installPollQuery, nullptr, verdictOutput());
    } catch (...) {
        co_return std::nullopt;
    }
    co_return installation::listedVersion(listing, package);
}

asio::awaitable<std::shared_ptr<ADBConnection>> reconnectForVerdict(std::shared_ptr<ADBConnection> old) {
    const auto& timing = platform::durations();
    for (int attempt = 0; attempt < kVerdictReconnectAttempts; ++attempt) {
        if (attempt > 0) co_await platform::sleepFor(timing.reconnectDelay);
        auto fresh = ADBConnection::create(old->executor(), old->host(), old->clientKey());
        bool up = false;
        try {
            co_await fresh->connect(timing.shellAction);
            up = true;
        } catch (const ADBError&) {
        }
        if (up) co_return fresh;
        co_await fresh->close();
    }
    co_return nullptr;
}

// What the package manager says, after the fact, about a package whose install lost its verdict:
// our version is there and was not before (installed), it is not there (notFound), it was there
// before this install already (alreadyThere), or the box could not be asked (unreachable).
struct AfterDrop {
    enum class Finding { installed, notFound, alreadyThere, unreachable };
};

std::string packageVersionText(const apk::ApkInfo& info) {
    return info.packageName + "（versionCode " + std::to_string(info.versionCode.value_or(0)) + "）";
}

// The verdict of an install whose own stream gave none, from the installed version of the package.
std::string verdictFromVersion(AfterDrop::Finding finding, const std::optional<apk::ApkInfo>& info,
                               bool stillConnected) {
    using Finding = AfterDrop::Finding;
    if (finding == Finding::installed) {
        return "Success（回执没收到，但盒子上已装好 " + packageVersionText(*info) + "）";
    }
    if (!info) return installation::verdict("", stillConnected);  // throws the plain texts
    if (finding == Finding::unreachable) {
        throw ADBError::installFailed("安装过程中和盒子的连接断了，也没能重新连上，安装结果不明：请在电视上看一下是否已经装好");
    }
    if (finding == Finding::alreadyThere) {
        throw ADBError::installFailed("没收到安装的回执；盒子上原来就装着 " + packageVersionText(*info) +
                                      "，看不出这次装好了没有，安装结果不明：请在电视上看一下");
    }
    if (stillConnected) {
        throw ADBError::installFailed("没收到安装的回执，盒子上也没有 " + packageVersionText(*info) +
                                      "，安装结果不明：请在电视上看一下是否已经装好，或者再装一次");
    }
    throw ADBError::installFailed("安装过程中和盒子的连接断了，重新连上后盒子上没有 " + packageVersionText(*info) +
                                  "，安装结果不明：请在电视上看一下是否已经装好，或者再装一次");
}

AfterDrop::Finding findingAfterDrop(std::optional<int64_t> now, std::optional<int64_t> before, const apk::ApkInfo& info) {
    const int64_t ours = info.versionCode.value_or(0);
    if (!now || *now != ours) return AfterDrop::Finding::notFound;
    if (before && *before == ours) return AfterDrop::Finding::alreadyThere;
    return AfterDrop::Finding::installed;
}

// ---- streamed ----

// Sends the whole file on `stream`, one WRTE of the connection's full payload size in flight, the
// next piece read while the OKAY of the last one travels. `beforeLast` is awaited before the last
// piece goes out. Returns once the last piece is sent; its OKAY is the caller's.
asio::awaitable<void> streamApkFile(std::shared_ptr<ADBConnection> connection, std::shared_ptr<ADBStream> stream,
                                 platform::FileSource& file, Progress progress,
                                 std::shared_ptr<platform::OneShot<void>> beforeLast,
                                 std::shared_ptr<platform::Watchdog> silence) {
    const uint64_t size = file.size();
    const size_t piece = connection->writeLimit();
    auto current = std::make_shared<std::vector<uint8_t>>();
    auto next = std::make_shared<std::vector<uint8_t>>();
    uint32_t currentSum = 0;
    // The piece is read and added up while it is still in the cache, and while the OKAY of the
    // piece before it travels, so that the next WRTE goes out the moment that OKAY is in.
    auto fill = [&](std::vector<uint8_t>& buffer, uint64_t offset) {
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(piece, size - offset)));
        file.readAt(offset, buffer);
        return checksum(buffer);
    };
    uint64_t sent = 0;
    bool awaitingAck = false;
    if (size > 0) currentSum = fill(*current, 0);
    while (sent < size) {
        if (sent + current->size() == size && beforeLast) co_await beforeLast->wait();
        if (awaitingAck) {
            co_await stream->waitAck();
            silence->arm();
            if (progress) progress(static_cast<double>(sent) / static_cast<double>(size));
        }
        co_await stream->sendWrite(*current, current, currentSum);
        awaitingAck = true;
        sent += current->size();
        if (sent < size) {
            currentSum = fill(*next, sent);
            std::swap(current, next);
        }
    }
}

asio::awaitable<void> waitLastAck(std::shared_ptr<ADBStream> stream, Progress progress) {
    co_await stream->waitAck();
    if (progress) progress(1.0);
}

asio::awaitable<std::string> installStreamed(std::shared_ptr<ADBConnection> connection, std::string apkPath,
                                             Progress progress, InstallOptions options) {
    // Unreadable files fail here, before anything is sent.
    platform::FileSource file(apkPath);
    const auto info = packageInApk(apkPath);
    const std::string service = installation::streamedService(file.size(), options, connection->hasFeature("abb_exec"));

    // Which version was there before is asked beside the upload and must be known before the last
    // byte goes out: only a version that was not there before proves this install.
    auto before = std::make_shared<std::optional<int64_t>>();
    std::shared_ptr<platform::OneShot<void>> beforeKnown;
    if (info) {
        beforeKnown = platform::OneShot<void>::make();
        platform::spawn(connection->executor(), installedVersion(connection, info->packageName),
                        [before, beforeKnown](std::exception_ptr, std::optional<int64_t> version) {
                            *before = version;
                            beforeKnown->succeed();
                        });
    }

    auto stream = co_await connection->open(service);
    std::weak_ptr<ADBConnection> weak = connection;
    auto silence = platform::Watchdog::create(connection->executor(), platform::durations().pushAcknowledgement, [weak] {
        if (auto owner = weak.lock()) owner->fail(ADBError::timeout());
    });
    silence->arm();
    std::exception_ptr failure;
    try {
        co_await streamApkFile(connection, stream, file, progress, beforeKnown, silence);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The package manager never had the whole package: this install did not happen.
        silence->stop();
        co_await stream->close();
        if (silence->hasExpired()) throw ADBError::timeout();
        std::rethrow_exception(failure);
    }

    std::string outcome;
    bool lastAcknowledged = false;
    try {
        co_await waitLastAck(stream, progress);
        lastAcknowledged = true;
    } catch (...) {
    }
    silence->stop();
    if (lastAcknowledged) {
        std::function<bool(const std::string&)> finished = installation::isFinished;
        try {
            outcome = co_await collectStreamOutput(connection, stream, platform::durations().installScript,
                                                   std::move(finished), verdictOutput());
        } catch (...) {
        }
    } else {
        co_await stream->close();
    }
    if (installation::isFinished(outcome)) co_return installation::verdict(outcome, connection->isConnected());
    // A caller that gave up on the install is told so, not what the box has.
    if (co_await platform::isCancelled()) throw platform::cancellationError();

    // No verdict came: the package manager is asked which version it has now.
    if (!info) co_return installation::verdict(outcome, connection->isConnected());
    const bool stillConnected = connection->isConnected();
    AfterDrop::Finding finding = AfterDrop::Finding::unreachable;
    if (stillConnected) {
        finding = findingAfterDrop(co_await installedVersion(connection, info->packageName), *before, *info);
    } else if (auto fresh = co_await reconnectForVerdict(connection)) {
        finding = findingAfterDrop(co_await installedVersion(fresh, info->packageName), *before, *info);
        co_await fresh->close();
    }
    co_return verdictFromVersion(finding, info, stillConnected);
}

// ---- pushed, for boxes without `cmd` ----

asio::awaitable<MaybeText> runScript(std::shared_ptr<ADBConnection> connection, std::string script) {
    std::function<bool(const std::string&)> finished = installation::isFinished;
    co_return co_await shell(connection, std::move(script), platform::durations().installScript, std::move(finished),
                             verdictOutput());
}

// Reads the log again every few seconds over short commands of their own, so a broken or silent
// script stream does not hide a verdict that the log already holds.
asio::awaitable<MaybeText> pollLog(std::shared_ptr<ADBConnection> connection, std::string logPath) {
    const auto& timing = platform::durations();
    auto deadline = std::chrono::steady_clock::now() + platform::toNanoseconds(timing.installDeadline);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        co_await platform::sleepFor(timing.installPollInterval);
        std::optional<std::string> reading;
        try {
            reading = co_await shell(connection, "cat " + logPath + " 2>/dev/null", timing.installPollQuery, nullptr,
                                     verdictOutput());
        } catch (...) {
        }
        if (reading && installation::isFinished(*reading)) co_return reading;
        if (!connection->isConnected()) co_return std::nullopt;
    }
}

asio::awaitable<void> cleanUp(std::shared_ptr<ADBConnection> connection, installation::LegacyPaths paths) {
    try {
        co_await shell(connection, "rm -f " + paths.package + " " + paths.log, platform::durations().shellAction);
    } catch (...) {
    }
}

asio::awaitable<std::string> installPushed(std::shared_ptr<ADBConnection> connection, std::string apkPath,
                                           Progress progress, InstallOptions options) {
    const auto paths = installation::legacyPaths(installation::newToken());
    const auto info = packageInApk(apkPath);
    std::optional<int64_t> before;
    if (info) before = co_await installedVersion(connection, info->packageName);
    co_await push(connection, apkPath, paths.package, std::move(progress));

    platform::TaskGroup<MaybeText> group(connection->executor());
    group.add(runScript(connection, installation::scriptFor(options, paths)));
    group.add(pollLog(connection, paths.log));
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

    if (installation::isFinished(*outcome) || connection->isConnected() || co_await platform::isCancelled()) {
        connection->spawn(cleanUp(connection, paths));
        co_return installation::verdict(*outcome, connection->isConnected());
    }
    // The connection broke before a verdict. The log, which has a name of its own, still says how
    // it ended once the script has run; failing that, the installed version does.
    auto fresh = co_await reconnectForVerdict(connection);
    if (!fresh) co_return verdictFromVersion(AfterDrop::Finding::unreachable, info, false);
    std::string log;
    try {
        log = co_await shell(fresh, "cat " + paths.log + " 2>/dev/null", platform::durations().installPollQuery,
                             nullptr, verdictOutput());
    } catch (...) {
    }
    AfterDrop::Finding finding = AfterDrop::Finding::notFound;
    if (!installation::isFinished(log) && info) {
        finding = findingAfterDrop(co_await installedVersion(fresh, info->packageName), before, *info);
    }
    co_await cleanUp(fresh, paths);
    co_await fresh->close();
    if (installation::isFinished(log)) co_return installation::verdict(log, false);
    co_return verdictFromVersion(finding, info, false);
}
}  // namespace

asio::awaitable<std::string> install(std::shared_ptr<ADBConnection> connection, std::string apkPath, Progress progress,
                                     InstallOptions options) {
    if (connection->hasFeature("cmd")) {
        co_return co_await installStreamed(std::move(connection), std::move(apkPath), std::move(progress), options);
    }
    co_return co_await installPushed(std::move(connection), std::move(apkPath), std::move(progress), options);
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
