#pragma once

// A strict decoder of IMAP's modified UTF-7 for tests, written apart from the encoder so that a
// round trip checks one against the other. It refuses every form the encoding rules forbid: an
// unterminated or empty shift, a character outside the modified base64 alphabet, a shift that
// encodes a printable character, two shifts in a row, leftover bits that are not zero, an
// unpaired surrogate.

#include "platform/utf8.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestro::testing {

inline std::optional<std::string> decodeModifiedUTF7(std::string_view encoded) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == ',') return 63;
        return -1;
    };
    std::string out;
    bool lastWasShift = false;
    for (size_t i = 0; i < encoded.size();) {
        char c = encoded[i];
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            lastWasShift = false;
            continue;
        }
        size_t end = encoded.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            lastWasShift = false;
            continue;
        }
        if (lastWasShift) return std::nullopt;  // "&…-&…-" must be one shift
        uint32_t bits = 0;
        int count = 0;
        std::u16string units;
        for (size_t k = i + 1; k < end; ++k) {
            int value = digit(encoded[k]);
            if (value < 0) return std::nullopt;
            bits = bits << 6 | static_cast<uint32_t>(value);
            count += 6;
            if (count >= 16) {
                count -= 16;
                units += static_cast<char16_t>(bits >> count);
                bits &= (1u << count) - 1;
            }
        }
        if (count >= 6 || bits != 0 || units.empty()) return std::nullopt;
        for (size_t k = 0; k < units.size(); ++k) {
            char32_t code = units[k];
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
                code = 0x10000 + ((code - 0xD800) << 10) + (units[++k] - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                return std::nullopt;
            }
            if (code >= 0x20 && code <= 0x7E) return std::nullopt;  // printable ASCII stands for itself
            platform::appendUTF8(out, code);
        }
        i = end + 1;
        lastWasShift = true;
    }
    return out;
}

}  // namespace kestro::testing
