#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestro::apk {

// The little-endian number of `width` bytes (1 to 4) at `at`. The caller has checked that they lie
// inside `bytes`.
inline uint32_t readLE(std::span<const uint8_t> bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(bytes[at + k]) << (8 * k);
    return value;
}

}  // namespace kestro::apk
