#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestro::platform {

bool isValidUTF8(std::span<const uint8_t> bytes);
// Decodes UTF-8, replacing every invalid or incomplete sequence with U+FFFD.
std::string decodeUTF8Lossy(std::span<const uint8_t> bytes);

}  // namespace kestro::platform
