#pragma once

#include "adb/services/push.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kestro::adb {

class ADBConnection;

struct InstallOptions {
    // Lets an older version replace the installed one (the package manager's -d).
    bool allowDowngrade = false;
};

// Pushes the APK to the device, runs the package manager there and returns its result text, or
// throws ADBError::installFailed with the device's own words. The progress is the upload's. The
// clean-up of the device's copy runs on as work of the connection after the verdict
// (ADBConnection::waitForSpawnedWork).
asio::awaitable<std::string> install(std::shared_ptr<ADBConnection> connection, std::string apkPath,
                                     Progress progress = nullptr, InstallOptions options = {});

// Uninstalls `packageName` (`pm uninstall NAME`). The package manager's "Success" is the only
// success: otherwise ADBError::refused with its line, or `whenSilent` when it printed nothing that
// says why ("盒子没有卸载 NAME" when empty). A name that is not a valid package name throws
// std::invalid_argument ("包名不对：…") before anything is sent, so no text can reach the box's
// shell as a command.
asio::awaitable<void> uninstall(std::shared_ptr<ADBConnection> connection, std::string packageName,
                                std::string whenSilent = {});

namespace installation {

inline constexpr const char* kRemotePackagePath = "/data/local/tmp/kestro_install.apk";
inline constexpr const char* kLogPath = "/data/local/tmp/kestro_install.log";
inline constexpr const char* kExitMarker = "KESTRO_EXIT=";
inline constexpr const char* kScript =
    "rm -f /data/local/tmp/kestro_install.log; pm install -r /data/local/tmp/kestro_install.apk > "
    "/data/local/tmp/kestro_install.log 2>&1; echo KESTRO_EXIT=$? >> /data/local/tmp/kestro_install.log; cat "
    "/data/local/tmp/kestro_install.log";
// The script for these options: the one above, with "-d" after "-r" when a downgrade is allowed.
std::string scriptFor(const InstallOptions& options);

// True once an output shows a verdict: "Success", "Failure" or the exit marker.
bool isFinished(std::string_view text);

// Turns the collected outcome into the result text, or throws ADBError::installFailed.
std::string verdict(const std::string& outcome, bool stillConnected);

}  // namespace installation

}  // namespace kestro::adb
