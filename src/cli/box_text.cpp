/*
 * Measures and shapes text by the columns it takes on a terminal, not by bytes or characters. The
 * width functions walk the text one UTF-8 character at a time through characterAt() and add up
 * columnsOf(). They expect valid UTF-8, so text from a box goes through shownText() first.
 */
#include "cli/box_text.h"

#include "adb/services/device_output.h"

#include <cstdint>

namespace kestro::cli {

namespace {

struct Character {
    char32_t code;
    size_t length;  // bytes
};

// The character that starts at `at` of valid UTF-8 text.
Character characterAt(std::string_view text, size_t at) {
    auto lead = static_cast<uint8_t>(text[at]);
    // The lead byte gives the length: 0xE4 is below 0xF0, so three bytes.
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text takes all the bytes left, so the callers' loops
    // stop exactly at the end.
    if (at + length > text.size()) return {0xFFFD, text.size() - at};
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    // Each following byte adds six bits: E4 B8 AD gives 0x4, 0x138, then 0x4E2D.
    for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(text[at + k]) & 0x3F);
    return {code, length};
}

size_t columnsOf(char32_t code) {
    if ((code >= 0x0300 && code <= 0x036F) || (code >= 0x200B && code <= 0x200F) || (code >= 0xFE00 && code <= 0xFE0F) ||
        code == 0xFEFF) {
        return 0;
    }
    // Both ends of each range are included.
    static constexpr std::pair<char32_t, char32_t> wide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& [first, last] : wide) {
        if (code >= first && code <= last) return 2;
    }
    return 1;
}

}  // namespace

std::string shownText(std::string_view text, size_t maxCharacters) {
    return adb::deviceLine(text, maxCharacters, adb::Unshowable::replaced);
}

size_t displayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        Character c = characterAt(text, at);
        width += columnsOf(c.code);
        at += c.length;
    }
    return width;
}

// "中" is three bytes but two columns, so width 4 adds two spaces. Text that is already wider comes
// back whole.
std::string padded(std::string_view text, size_t width) {
    std::string result(text);
    size_t shown = displayWidth(text);
    if (shown < width) result.append(width - shown, ' ');
    return result;
}

std::string fittedTo(std::string_view text, size_t width) {
    size_t used = 0;
    size_t at = 0;
    while (at < text.size()) {
        Character c = characterAt(text, at);
        size_t columns = columnsOf(c.code);
        // The result can be narrower than `width`: "中a文" in 4 columns stops at "中a", which takes
        // 3. Zero-width marks after a full line still fit.
        if (used + columns > width) break;
        used += columns;
        at += c.length;
    }
    return std::string(text.substr(0, at));
}

}  // namespace kestro::cli
