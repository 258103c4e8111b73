#pragma once

#include "adb/services/push.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::adb {

class ADBConnection;

struct InstallOptions {
    // Lets an older version replace the installed one (the package manager's -d).
    bool allowDowngrade = false;
};

// Installs the APK at `apkPath` and returns the package manager's verdict, or throws
// ADBError::installFailed with the device's own words (never with the exit marker of the script
// below). Where the device's banner lists `cmd`, the package streams straight into the package
// manager (`cmd package install -S SIZE`, or its abb_exec form), so nothing is written to
// /data/local/tmp and two installs on one box never share a file; otherwise it is pushed under a
// name of its own and installed with `pm install`, and the clean-up of that copy runs on as work
// of the connection after the verdict (ADBConnection::waitForSpawnedWork). The progress is the
// share of the package's bytes that the device has acknowledged.
//
// When the connection breaks after the last byte was sent, the verdict is not guessed: a new
// connection to the same address asks the package manager which version of the package (as the
// APK's own manifest names it) is installed, and only that version counts as installed; otherwise
// the error says that the outcome is unknown.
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

inline constexpr const char* kExitMarker = "KESTRO_EXIT=";

// The two files of one install on a box without `cmd`, named after a token of its own.
struct LegacyPaths {
    std::string package;  // /data/local/tmp/kestro_install_TOKEN.apk
    std::string log;      // /data/local/tmp/kestro_install_TOKEN.log
};
LegacyPaths legacyPaths(std::string_view token);
// A fresh random token (16 lowercase hex digits).
std::string newToken();
// The script that installs `paths.package` with `pm install -r` (and -d for a downgrade), sends
// the installer's output to `paths.log`, appends the exit marker with its status and prints the log.
std::string scriptFor(const InstallOptions& options, const LegacyPaths& paths);

// The service that streams a package of `size` bytes into the package manager: the abb_exec form
// where the device offers it, else "exec:cmd package 'install' -r [-d] -S SIZE".
std::string streamedService(uint64_t size, const InstallOptions& options, bool abbExec);

// True once an output shows a verdict: "Success", "Failure" or the exit marker.
bool isFinished(std::string_view text);

// Turns the collected outcome into the result text, or throws ADBError::installFailed. Every exit
// marker ("KESTRO_EXIT=" and its status) is taken out of what is returned or thrown.
std::string verdict(const std::string& outcome, bool stillConnected);

// The version code that `pm list packages --show-versioncode` lists for exactly `package`.
std::optional<int64_t> listedVersion(std::string_view listing, std::string_view package);

}  // namespace installation

}  // namespace kestro::adb
