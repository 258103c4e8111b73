#pragma once

#include <string>
#include <string_view>

namespace kestro::tvbox {

// Decodes IMAP's modified UTF-7 (RFC 3501, 5.1.3), as the Unicode helper input method does with
// what `input text` types: "&-" is "&"; "&" starts Base64 (with "," for "/", no padding) of UTF-16
// big-endian text, up to "-"; every other character stands for itself. A run that does not
// decode (no closing "-", a character outside the alphabet, bits left over, an unpaired
// surrogate) is kept as it was typed.
std::string decodeModifiedUtf7(std::string_view text);

}  // namespace kestro::tvbox
