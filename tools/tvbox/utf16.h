#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestro::tvbox {

// UTF-8 for UTF-16 code units; nothing when a surrogate is unpaired.
std::optional<std::string> utf16ToUtf8(std::span<const uint16_t> units);

}  // namespace kestro::tvbox
