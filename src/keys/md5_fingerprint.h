#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::keys {

// The fingerprint a TV shows when it asks whether to allow a key: the MD5 of the key's bytes as
// sixteen pairs of uppercase hex digits joined by colons ("4F:A1:…:0C"), so that a person can
// compare what the TV shows with what this computer shows.
std::string md5Fingerprint(std::span<const uint8_t> bytes);

// The same for a public-key text in the form a device is sent ("<Base64 of the key> name"): the
// MD5 of the decoded first word. Nothing when that word is not Base64.
std::optional<std::string> publicKeyMD5Fingerprint(std::string_view publicKeyText);

}  // namespace kestro::keys
