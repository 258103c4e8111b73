/*
 * Finds the package name and version code in a compiled Android manifest, and checks the spelling
 * of package names. readBinaryManifest() walks the chunks in file order, keeps the first string
 * pool, and hands the first start element to readManifestElement(), which looks its names and
 * texts up in that pool. The pool therefore has to come before the element. Helpers report broken
 * input by throwing Failure, which readBinaryManifest() catches and returns as a ManifestError.
 */
#include "tvbox/binary_manifest.h"

#include "tvbox/utf16.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace kestro::tvbox {

namespace {

// Chunk types of Android's binary XML.
constexpr uint16_t kXmlChunk = 0x0003;
constexpr uint16_t kStringPoolChunk = 0x0001;
constexpr uint16_t kStartElementChunk = 0x0102;

constexpr uint32_t kUtf8Flag = 1u << 8;  // string pool flag: strings are UTF-8, else UTF-16
constexpr uint32_t kNoIndex = 0xFFFFFFFF;

// Typed attribute values.
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeIntDecimal = 0x10;
constexpr uint8_t kTypeIntHex = 0x11;

constexpr size_t kChunkHeader = 8;
constexpr size_t kNodeHeader = 16;        // chunk header, line number, comment
constexpr size_t kElementExtension = 20;  // namespace, name, attribute start/size/count, id/class/style
constexpr size_t kAttributeSize = 20;     // namespace, name, raw value, typed value (size, 0, type, data)

// Carries an error from any depth of the parser to readBinaryManifest(); it does not derive from
// std::exception, so only a handler for this type or a catch-all sees it.
struct Failure {
    ManifestError::Kind kind;
    std::string message;
};

[[noreturn]] void unreadable(std::string message) { throw Failure{ManifestError::Kind::unreadable, std::move(message)}; }

// Little-endian reads that never leave the bytes.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t size() const { return bytes_.size(); }
    // Compares by subtraction, because at + count could wrap around. With 10 bytes, at 8 and count
    // 4, the test is 4 <= 2 and fails; the first condition keeps the subtraction from going below
    // zero.
    bool fits(size_t at, size_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }
    uint8_t u8(size_t at) const {
        if (!fits(at, 1)) unreadable("truncated");
        return bytes_[at];
    }
    uint16_t u16(size_t at) const {
        if (!fits(at, 2)) unreadable("truncated");
        return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }
    uint32_t u32(size_t at) const {
        if (!fits(at, 4)) unreadable("truncated");
        return static_cast<uint32_t>(bytes_[at]) | static_cast<uint32_t>(bytes_[at + 1]) << 8 |
               static_cast<uint32_t>(bytes_[at + 2]) << 16 | static_cast<uint32_t>(bytes_[at + 3]) << 24;
    }

private:
    std::span<const uint8_t> bytes_;
};

// The string pool: strings are decoded when asked for.
class StringPool {
public:
    // The caller has already made sure that chunkSize is at least headerSize and that the chunk
    // lies within the file, so the differences and sums below hold.
    StringPool(const Reader& xml, size_t chunk, size_t headerSize, size_t chunkSize) : xml_(xml) {
        if (headerSize < 28) unreadable("string pool header too short");
        count_ = xml.u32(chunk + 8);
        const uint32_t flags = xml.u32(chunk + 16);
        const uint32_t stringsStart = xml.u32(chunk + 20);
        utf8_ = (flags & kUtf8Flag) != 0;
        offsets_ = chunk + headerSize;
        // Each string has a four-byte offset after the header. A chunk of 100 bytes with a header
        // of 28 has room for (100 - 28) / 4 = 18 of them; dividing avoids an overflow of count_ *
        // 4.
        if (count_ > (chunkSize - headerSize) / 4) unreadable("string pool offsets beyond the chunk");
        if (stringsStart > chunkSize) unreadable("string data beyond the chunk");
        strings_ = chunk + stringsStart;
        end_ = chunk + chunkSize;
    }

    std::optional<std::string> at(uint32_t index) const {
        if (index >= count_) return std::nullopt;
        // The stored offset counts from the start of the string data, not from the chunk. The
        // second half of the next test catches a sum that wrapped where size_t has 32 bits.
        const size_t at = strings_ + xml_.u32(offsets_ + 4 * size_t(index));
        if (at >= end_ || at < strings_) return std::nullopt;
        return utf8_ ? utf8At(at) : utf16At(at);
    }

private:
    std::optional<std::string> utf8At(size_t at) const {
        // The length in UTF-16 units, then the length in bytes; each one or two bytes long.
        auto length = [&](size_t& pos) {
            size_t value = xml_.u8(pos++);
            // The top bit of the first byte announces a second one: 0x81 0x05 gives 0x01 << 8 |
            // 0x05 = 261.
            if (value & 0x80) value = (value & 0x7F) << 8 | xml_.u8(pos++);
            return value;
        };
        size_t pos = at;
        // Called only to step over the UTF-16 length; the byte length that follows is the one
        // needed.
        length(pos);
        const size_t bytes = length(pos);
        // The length bytes themselves may have carried pos past the end of the chunk, so that is
        // tested before end_ - pos is formed.
        if (pos > end_ || bytes > end_ - pos) return std::nullopt;
        std::string text;
        for (size_t k = 0; k < bytes; ++k) text += static_cast<char>(xml_.u8(pos + k));
        return text;
    }
    std::optional<std::string> utf16At(size_t at) const {
        size_t pos = at;
        size_t units = xml_.u16(pos);
        pos += 2;
        if (units & 0x8000) {
            // Long strings spread the length over two units, high part first: 0x8001 0x0002 gives
            // 1 << 16 | 2 = 65538.
            units = (units & 0x7FFF) << 16 | xml_.u16(pos);
            pos += 2;
        }
        // Tested before the vector is allocated, so a false length cannot ask for more memory than
        // the chunk could fill.
        if (pos > end_ || units > (end_ - pos) / 2) return std::nullopt;
        std::vector<uint16_t> text(units);
        for (size_t k = 0; k < units; ++k) text[k] = xml_.u16(pos + 2 * k);
        return utf16ToUtf8Lossy(text);
    }

    // A reference, so the Reader must outlive the pool; readBinaryManifest() declares it first for
    // that.
    const Reader& xml_;
    uint32_t count_ = 0;
    bool utf8_ = false;
    size_t offsets_ = 0;
    size_t strings_ = 0;
    size_t end_ = 0;
};

ManifestInfo readManifestElement(const Reader& xml, const StringPool& pool, size_t chunk, size_t headerSize,
                                 size_t chunkSize) {
    // The caller guarantees chunkSize >= headerSize, so the subtraction cannot wrap.
    if (headerSize < kNodeHeader || chunkSize - headerSize < kElementExtension) unreadable("element too short");
    const size_t extension = chunk + headerSize;
    const auto name = pool.at(xml.u32(extension + 4));
    // A name index outside the pool gives an empty optional, which also differs from "manifest"
    // and shows as "?" in the message.
    if (name != "manifest") {
        throw Failure{ManifestError::Kind::malformed,
                      "the first element is <" + name.value_or("?") + ">, not <manifest>"};
    }
    const size_t attributeStart = xml.u16(extension + 8);
    const size_t attributeSize = xml.u16(extension + 10);
    const size_t attributeCount = xml.u16(extension + 12);
    // Larger attribute records are accepted: the loop steps by the stated size and reads only the
    // first 20 bytes of each.
    if (attributeSize < kAttributeSize) unreadable("attributes too short");
    const size_t first = extension + attributeStart;
    // Both factors come from 16-bit fields, so the product fits in 32 bits. The attributes must
    // lie inside the file and also inside this element's own chunk.
    if (!xml.fits(first, attributeCount * attributeSize) || first + attributeCount * attributeSize > chunk + chunkSize) {
        unreadable("attributes beyond the element");
    }
    ManifestInfo info;
    bool hasPackage = false;
    for (size_t k = 0; k < attributeCount; ++k) {
        const size_t at = first + k * attributeSize;
        const auto attribute = pool.at(xml.u32(at + 4));
        const uint32_t raw = xml.u32(at + 8);
        const uint8_t type = xml.u8(at + 15);
        const uint32_t data = xml.u32(at + 16);
        // The raw text is preferred, and the typed value serves only when there is none and it is
        // a string. Other types give nothing.
        auto text = [&]() -> std::optional<std::string> {
            if (raw != kNoIndex) return pool.at(raw);
            if (type == kTypeString) return pool.at(data);
            return std::nullopt;
        };
        if (attribute == "package") {
            if (auto value = text()) {
                info.package = *value;
                hasPackage = true;
            }
        } else if (attribute == "versionCode") {
            if (type == kTypeIntDecimal || type == kTypeIntHex) {
                // The value is signed 32-bit, so data 0xFFFFFFFF becomes -1 and not 4294967295.
                info.versionCode = static_cast<int32_t>(data);
            } else if (auto value = text()) {
                int64_t parsed = 0;
                auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
                // The whole text has to be a number: "12a" stops at the "a" and leaves the version
                // code as it was.
                if (ec == std::errc() && end == value->data() + value->size()) info.versionCode = parsed;
            }
        }
    }
    if (!hasPackage) throw Failure{ManifestError::Kind::noPackage, "<manifest> has no package attribute"};
    return info;
}

}  // namespace

std::variant<ManifestInfo, ManifestError> readBinaryManifest(std::span<const uint8_t> bytes) {
    try {
        const Reader xml(bytes);
        if (!xml.fits(0, kChunkHeader) || xml.u16(0) != kXmlChunk) unreadable("not Android binary XML");
        const size_t headerSize = xml.u16(2);
        const size_t total = xml.u32(4);
        // total may be smaller than the file; bytes after it are not looked at.
        if (headerSize < kChunkHeader || total > xml.size() || headerSize > total) unreadable("bad XML header");
        std::optional<StringPool> pool;
        for (size_t at = headerSize; at < total;) {
            if (!xml.fits(at, kChunkHeader) || total - at < kChunkHeader) unreadable("truncated chunk");
            const uint16_t type = xml.u16(at);
            const size_t chunkHeader = xml.u16(at + 2);
            const size_t chunkSize = xml.u32(at + 4);
            // These checks keep the walk going: a chunk is at least 8 bytes, so each round moves
            // forward and the loop ends, and none reaches past total, so total - at stays valid.
            if (chunkHeader < kChunkHeader || chunkSize < chunkHeader || chunkSize > total - at) {
                unreadable("chunk sizes do not hold together");
            }
            // Later string pools are passed over like chunks of unknown type.
            if (type == kStringPoolChunk && !pool) pool.emplace(xml, at, chunkHeader, chunkSize);
            if (type == kStartElementChunk) {
                if (!pool) unreadable("element before the string pool");
                return readManifestElement(xml, *pool, at, chunkHeader, chunkSize);
            }
            at += chunkSize;
        }
        unreadable("no element");
    } catch (const Failure& failure) {
        return ManifestError{failure.kind, failure.message};
    }
}

// Cuts the name at each dot and checks part by part. For "tv.app" the parts start at 0 and 3, then
// start becomes 7, beyond the size of 6, and the loop ends with two parts.
bool isValidPackageName(std::string_view name) {
    int parts = 0;
    size_t start = 0;
    // The comparison includes the size itself, so a name that is empty or ends in a dot still
    // yields an empty last part and is refused.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('.', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty()) return false;
        const char first = part[0];
        if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
        for (char c : part) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts >= 2;
}

}  // namespace kestro::tvbox
