/*
 * Turns text with Base64 runs into UTF-8 in one pass. The outer loop copies plain characters and
 * cuts out each run between "&" and "-"; the run's decoder gathers bits into bytes, bytes into
 * UTF-16 units, and gives nothing for a bad run, which is then copied through unchanged.
 */
#include "tvbox/modified_utf7.h"

#include "tvbox/utf16.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestro::tvbox {

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// The text of one Base64 run (without "&" and "-").
std::optional<std::string> decodeRun(std::string_view run) {
    std::vector<uint16_t> units;
    uint32_t bits = 0;
    int count = 0;
    int high = -1;  // the first byte of a code unit, while its second is missing
    for (char c : run) {
        const int value = base64Value(c);
        if (value < 0) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        // For "APw" the bits make the bytes 0x00 and 0xFC after the second and third characters,
        // so the unit is 0x00FC (ü), with two zero bits left over.
        if (count >= 8) {
            count -= 8;
            const auto byte = static_cast<uint8_t>(bits >> count);
            // Keeps just the bits not used yet, so the final test sees the leftover alone.
            bits &= (1u << count) - 1;
            if (high < 0) {
                high = byte;
            } else {
                units.push_back(static_cast<uint16_t>(high << 8 | byte));
                high = -1;
            }
        }
    }
    // What is left must be fewer than 6 zero bits, and no half code unit.
    if (high >= 0 || count >= 6 || bits != 0 || units.empty()) return std::nullopt;
    return utf16ToUtf8(units);
}

}  // namespace

std::string decodeModifiedUtf7(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const size_t close = text.find('-', i + 1);
        // Without a closing "-" the whole rest is kept, and later "&" signs in it are not looked
        // at.
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        if (close == i + 1) {
            out += '&';
        } else if (auto decoded = decodeRun(text.substr(i + 1, close - i - 1))) {
            out += *decoded;
        } else {
            out.append(text.substr(i, close + 1 - i));
        }
        i = close + 1;
    }
    return out;
}

}  // namespace kestro::tvbox
