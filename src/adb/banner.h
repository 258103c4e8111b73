#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::adb {

// The model that a device's CNXN banner announces: the rest of the first ";"-separated part that
// begins with "ro.product.model=" (untrimmed, possibly empty, at most 128 characters). Nothing when
// there is no such part or the banner is not valid UTF-8.
std::optional<std::string> bannerModel(std::span<const uint8_t> payload);

// The features a device's CNXN banner lists: the comma-separated names after "features=" in the
// part that begins with it ("cmd", "abb_exec", "shell_v2", …), with any closing zero byte dropped.
// Empty when there is no such part.
std::vector<std::string> bannerFeatures(std::span<const uint8_t> payload);

}  // namespace kestro::adb
