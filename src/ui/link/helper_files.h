#pragma once

#include "adb/services/input_helper.h"

#include <filesystem>
#include <optional>

namespace kestro::ui::link {

// The helper input method's package files that the app ships, one per range of Android versions:
// in the folder that the installation puts beside the executables (share/kestro/helper, found from
// `executable`, the running program when empty), or else in the build tree, for runs from the
// build folder. A folder counts only when it holds both files. Nothing when neither does.
std::optional<adb::HelperPackages> shippedHelperPackages(std::filesystem::path executable = {});

}  // namespace kestro::ui::link
