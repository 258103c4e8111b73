#include "apk/string_pool.h"

#include "platform/little_endian.h"
#include "platform/utf8.h"

namespace kestro::apk {

namespace {
constexpr size_t kHeaderSize = 28;
}  // namespace

std::optional<StringPool> StringPool::parse(std::span<const uint8_t> chunk) {
    if (chunk.size() < kHeaderSize || platform::readLE(chunk, 0, 2) != kChunkType) return std::nullopt;
    const size_t headerSize = platform::readLE(chunk, 2, 2);
    const uint64_t count = platform::readLE(chunk, 8, 4);
    const uint32_t flags = platform::readLE(chunk, 16, 4);
    const uint64_t stringsStart = platform::readLE(chunk, 20, 4);
    if (headerSize < kHeaderSize || headerSize > chunk.size()) return std::nullopt;
    // The offset table must fit in the chunk, which also bounds the count by the chunk's size.
    if (count > (chunk.size() - headerSize) / 4) return std::nullopt;
    if (count > 0 && (stringsStart < headerSize + 4 * count || stringsStart > chunk.size())) return std::nullopt;

    StringPool pool;
    pool.utf8_ = (flags & kUtf8Flag) != 0;
    pool.offsets_.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) pool.offsets_.push_back(platform::readLE(chunk, headerSize + 4 * i, 4));
    // Style spans, when there are any, follow the strings; a string that would reach into them is
    // damaged, but reading it is still safe, so the strings' end is the chunk's end.
    if (count > 0) pool.strings_ = chunk.subspan(static_cast<size_t>(stringsStart));
    return pool;
}

std::optional<std::string> StringPool::at(uint32_t index) const {
    if (index >= offsets_.size()) return std::nullopt;
    const size_t offset = offsets_[index];
    if (offset >= strings_.size()) return std::nullopt;
    return utf8_ ? utf8At(offset) : utf16At(offset);
}

// A UTF-8 string: its length in UTF-16 units, then in bytes, each in one byte or, with the top bit
// set, in two (15 bits); then the bytes and a terminating zero.
std::optional<std::string> StringPool::utf8At(size_t offset) const {
    size_t at = offset;
    auto length = [&]() -> std::optional<size_t> {
        if (at >= strings_.size()) return std::nullopt;
        size_t value = strings_[at++];
        if (value & 0x80) {
            if (at >= strings_.size()) return std::nullopt;
            value = (value & 0x7F) << 8 | strings_[at++];
        }
        return value;
    };
    if (!length()) return std::nullopt;  // the UTF-16 length is not needed
    auto bytes = length();
    if (!bytes || *bytes > strings_.size() - at) return std::nullopt;
    return platform::decodeUTF8Lossy(strings_.subspan(at, *bytes));
}

// A UTF-16 string: its length in units, in one unit or, with the top bit set, in two (31 bits);
// then the units and a terminating zero unit.
std::optional<std::string> StringPool::utf16At(size_t offset) const {
    size_t at = offset;
    auto unit = [&](size_t position) -> char16_t { return static_cast<char16_t>(platform::readLE(strings_, position, 2)); };
    if (strings_.size() - at < 2) return std::nullopt;
    size_t length = unit(at);
    at += 2;
    if (length & 0x8000) {
        if (strings_.size() - at < 2) return std::nullopt;
        length = (length & 0x7FFF) << 16 | unit(at);
        at += 2;
    }
    if (length > (strings_.size() - at) / 2) return std::nullopt;
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t code = unit(at + 2 * i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length) {
            char32_t low = unit(at + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        platform::appendUTF8(out, code);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

}  // namespace kestro::apk
