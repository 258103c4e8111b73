#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// Standard Base64: "+" and "/", "=" padding, no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);
// Strict decoding: any character outside the alphabet, or a length that is not a multiple of 4,
// gives nothing.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace kestro::platform
