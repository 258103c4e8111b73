#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestro::tvbox {

// UTF-8 for UTF-16 code units. Strict: nothing when a surrogate is unpaired. Lossy: an unpaired
// surrogate becomes U+FFFD.
std::optional<std::string> utf16ToUtf8(std::span<const uint16_t> units);
std::string utf16ToUtf8Lossy(std::span<const uint16_t> units);

}  // namespace kestro::tvbox
