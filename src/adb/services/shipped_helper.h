#pragma once

#include "adb/services/input_helper.h"

#include <optional>

namespace kestro::adb {

// The helper input method's package files that came with Kestro: beside the installed programs
// (bin/../share/kestro/helper), else in the build tree the programs were built in. Nothing when
// neither place holds both files.
std::optional<HelperPackages> shippedHelperPackages();

}  // namespace kestro::adb
