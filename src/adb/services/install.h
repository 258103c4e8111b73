#pragma once

#include <string>
#include <string_view>

namespace kestro::adb::install {

inline constexpr const char* remotePackagePath = "/data/local/tmp/kestro_install.apk";
inline constexpr const char* logPath = "/data/local/tmp/kestro_install.log";
inline constexpr const char* exitMarker = "KESTRO_EXIT=";
inline constexpr const char* script =
    "rm -f /data/local/tmp/kestro_install.log; pm install -r /data/local/tmp/kestro_install.apk > "
    "/data/local/tmp/kestro_install.log 2>&1; echo KESTRO_EXIT=$? >> /data/local/tmp/kestro_install.log; cat "
    "/data/local/tmp/kestro_install.log";

// True once an output shows a verdict: "Success", "Failure" or the exit marker.
bool isFinished(std::string_view text);

// Turns the collected outcome into the result text, or throws ADBError::installFailed.
std::string verdict(const std::string& outcome, bool stillConnected);

}  // namespace kestro::adb::install
