#pragma once

#include "adb/services/input_helper.h"

#include <optional>
#include <string>

namespace kestro::cli {

// The helper input method's package files that Kestro ships, one per range of Android versions,
// under the names the build gives them.
inline constexpr const char* kHelperCurrentFile = "io.appium.settings-8.0.10.apk";
inline constexpr const char* kHelperLegacyFile = "io.appium.settings-6.0.0.apk";
inline constexpr const char* kHelperDirVariable = "KESTRO_HELPER_DIR";

// The folder that holds them: `dirOption` (--helper-dir) when given, else the environment variable
// KESTRO_HELPER_DIR, else the files that came with Kestro. Both files are checked to be packages
// before any box is connected. Throws CommandError that says what is wrong with them, or that
// none were found.
adb::HelperPackages helperPackages(const std::string& dirOption);

}  // namespace kestro::cli
