#include "tvbox/utf16.h"

namespace kestro::tvbox {

namespace {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isHigh(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts; an unpaired surrogate is `replacement`, or ends the conversion when that is 0.
std::optional<std::string> convert(std::span<const uint16_t> units, char32_t replacement) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint16_t unit = units[i];
        if (isHigh(unit) && i + 1 < units.size() && isLow(units[i + 1])) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (isHigh(unit) || isLow(unit)) {
            if (replacement == 0) return std::nullopt;
            appendUtf8(out, replacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> utf16ToUtf8(std::span<const uint16_t> units) { return convert(units, 0); }

std::string utf16ToUtf8Lossy(std::span<const uint16_t> units) { return *convert(units, 0xFFFD); }

}  // namespace kestro::tvbox
