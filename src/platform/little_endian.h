#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestro::platform {

// The little-endian number of `width` bytes (1 to 4) at `at`. The caller has checked that they lie
// inside `bytes`.
inline uint32_t readLE(std::span<const uint8_t> bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(bytes[at + k]) << (8 * k);
    return value;
}

// Writes `value` as four little-endian bytes to `out`.
inline void writeUint32LE(uint8_t* out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(value >> (8 * k));
}

// Appends `value` as four little-endian bytes.
inline void appendUint32LE(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    writeUint32LE(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace kestro::platform
