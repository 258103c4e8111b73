#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestro::platform {

bool isValidUTF8(std::span<const uint8_t> bytes);
// Decodes UTF-8, replacing every invalid or incomplete sequence with U+FFFD.
std::string decodeUTF8Lossy(std::span<const uint8_t> bytes);

// Decodes UTF-8 that arrives in pieces, as decodeUTF8Lossy() decodes the whole: a sequence split
// between two pieces is held back until the rest of it arrives, so each byte is decoded once.
class UTF8StreamDecoder {
public:
    // Appends the text of `bytes` to `out`.
    void decode(std::span<const uint8_t> bytes, std::string& out);
    // The input has ended: a sequence still incomplete becomes U+FFFD.
    void finish(std::string& out);

private:
    std::string held_;  // the start of a sequence that the next piece completes (at most 3 bytes)
};

// Appends code point `code` as UTF-8 (a surrogate or a value past U+10FFFF as U+FFFD).
void appendUTF8(std::string& out, char32_t code);

// The first `count` characters (code points) of valid UTF-8 text; all of it when it is shorter.
std::string firstCharacters(std::string_view text, size_t count);

}  // namespace kestro::platform
