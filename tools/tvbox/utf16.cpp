/*
 * Converts in one pass, joining each surrogate pair into one code point before appending it as
 * UTF-8.
 */
#include "tvbox/utf16.h"

#include "platform/utf8.h"

namespace kestro::tvbox {

namespace {

bool isHigh(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> utf16ToUtf8(std::span<const uint16_t> units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint16_t unit = units[i];
        if (isHigh(unit) && i + 1 < units.size() && isLow(units[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            platform::appendUTF8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (isHigh(unit) || isLow(unit)) {
            // A high unit that ends the input also lands here; text converted so far is dropped.
            return std::nullopt;
        } else {
            platform::appendUTF8(out, unit);
        }
    }
    return out;
}

}  // namespace kestro::tvbox
