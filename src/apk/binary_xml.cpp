/*
 * Decodes the start of a compiled Android manifest into the package name and version.
 * ManifestReader::read() walks the chunks in file order, keeping the string pool and the resource
 * map until the first start element, which manifestElement() then decodes; chunks after it are not
 * looked at. Attributes refer to strings by index, so the pool must come before the element.
 * Damage found on the way ends the reading with a ManifestError.
 */
#include "apk/binary_xml.h"

#include "platform/little_endian.h"
#include "apk/package_name.h"
#include "apk/string_pool.h"

#include <charconv>
#include <vector>

namespace kestro::apk {

namespace {

// Chunk types of the binary XML format.
constexpr uint16_t kXmlChunk = 0x0003;
constexpr uint16_t kResourceMapChunk = 0x0180;
constexpr uint16_t kStartElementChunk = 0x0102;

constexpr size_t kChunkHeaderSize = 8;
// The 8-byte chunk header plus two 4-byte fields.
constexpr size_t kNodeHeaderSize = 16;     // chunk header, line number, comment
constexpr size_t kAttributeExtSize = 20;   // namespace, name, attribute start/size/count, 3 indices
constexpr size_t kAttributeSize = 20;      // namespace, name, raw value, typed value (8 bytes)
// As an index, it means that there is no string: no namespace or no raw value.
constexpr uint32_t kNoString = 0xFFFFFFFF;

// Types of a typed value.
constexpr uint8_t kTypeReference = 0x01;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeIntDecimal = 0x10;
constexpr uint8_t kTypeIntHex = 0x11;

[[noreturn]] void damaged(const std::string& reason) { throw ManifestError(ManifestError::Kind::malformed, reason); }

struct Attribute {
    uint32_t namespaceIndex;
    uint32_t nameIndex;
    uint32_t rawValue;
    uint8_t type;
    uint32_t data;
};

class ManifestReader {
public:
    explicit ManifestReader(std::span<const uint8_t> document) : document_(document) {}

    ManifestInfo read() {
        // The size is tested first, because readLE() does not check bounds itself.
        if (document_.size() < kChunkHeaderSize || platform::readLE(document_, 0, 2) != kXmlChunk) {
            throw ManifestError(ManifestError::Kind::notBinaryXml, "清单不是编译过的二进制 XML");
        }
        const size_t headerSize = platform::readLE(document_, 2, 2);
        const size_t size = platform::readLE(document_, 4, 4);
        // Bytes after the declared size are ignored; a declared size beyond the document is
        // damage.
        if (headerSize < kChunkHeaderSize || size < headerSize || size > document_.size()) {
            damaged("清单的结构损坏");
        }
        // Every chunk is at least a header long, so the walk always moves on.
        for (size_t at = headerSize; at < size;) {
            if (size - at < kChunkHeaderSize) damaged("清单的结构损坏");
            const uint16_t type = static_cast<uint16_t>(platform::readLE(document_, at, 2));
            const size_t chunkHeaderSize = platform::readLE(document_, at + 2, 2);
            const size_t chunkSize = platform::readLE(document_, at + 4, 4);
            // Compared with the rest, not the total: with size 100 and at 60, a chunk of 48 is
            // refused because only 40 bytes remain.
            if (chunkHeaderSize < kChunkHeaderSize || chunkSize < chunkHeaderSize || chunkSize > size - at) {
                damaged("清单的结构损坏");
            }
            const auto chunk = document_.subspan(at, chunkSize);
            // Only the first pool counts; a later one matches no branch and is skipped, like
            // chunks of other types.
            if (type == StringPool::kChunkType && !pool_) {
                pool_ = StringPool::parse(chunk);
                if (!pool_) damaged("清单的字符串表损坏");
            } else if (type == kResourceMapChunk) {
                // Entry k of the map is the resource id of the attribute name at string k. A later
                // map replaces an earlier one, and 1 to 3 leftover bytes are ignored.
                resourceIds_.clear();
                for (size_t k = chunkHeaderSize; k + 4 <= chunkSize; k += 4) resourceIds_.push_back(platform::readLE(chunk, k, 4));
            } else if (type == kStartElementChunk) {
                return manifestElement(chunk, chunkHeaderSize);
            }
            at += chunkSize;
        }
        damaged("清单里没有 manifest 元素");
    }

private:
    // Needs pool_ to be set, which manifestElement() checks before its first lookup. An index the
    // pool cannot serve counts as damage.
    std::string string(uint32_t index) const {
        auto text = pool_->at(index);
        if (!text) damaged("清单的字符串表损坏");
        return *text;
    }

    bool isAttribute(const Attribute& attribute, uint32_t resourceId, std::string_view name) const {
        // A nonzero id decides alone, so a stripped or misleading name does no harm. With
        // 0x0101021B in slot 0, an attribute with nameIndex 0 is the version code whatever string
        // 0 says. Namespace and name are compared only when the map has no id for it.
        if (attribute.nameIndex < resourceIds_.size() && resourceIds_[attribute.nameIndex] != 0) {
            return resourceIds_[attribute.nameIndex] == resourceId;
        }
        return attribute.namespaceIndex != kNoString && string(attribute.namespaceIndex) == kAndroidNamespace &&
               string(attribute.nameIndex) == name;
    }

    // The attribute's text: its raw value when it has one, else a typed string value.
    std::optional<std::string> text(const Attribute& attribute) const {
        if (attribute.rawValue != kNoString) return string(attribute.rawValue);
        if (attribute.type == kTypeString) return string(attribute.data);
        return std::nullopt;
    }

    // An integer attribute; a compiled one is typed, but a raw decimal text is read as well.
    std::optional<uint32_t> integer(const Attribute& attribute) const {
        if (attribute.type == kTypeIntDecimal || attribute.type == kTypeIntHex) return attribute.data;
        // The data of a reference is a resource id, not the number itself. This comes before the
        // raw text is tried, so a reference gives nothing even if it has one.
        if (attribute.type == kTypeReference) return std::nullopt;
        auto raw = text(attribute);
        if (!raw) return std::nullopt;
        uint32_t value = 0;
        auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
        // The whole text must be one number that fits 32 bits: "12" passes, while "12a" stops
        // early and "4294967296" is out of range.
        if (error != std::errc() || end != raw->data() + raw->size() || raw->empty()) return std::nullopt;
        return value;
    }

    ManifestInfo manifestElement(std::span<const uint8_t> chunk, size_t headerSize) {
        if (!pool_) damaged("清单里没有字符串表");
        // read() made sure that headerSize is at most the chunk's size, so the subtraction cannot
        // wrap.
        if (headerSize < kNodeHeaderSize || chunk.size() - headerSize < kAttributeExtSize) damaged("清单的结构损坏");
        const auto ext = chunk.subspan(headerSize);
        const uint32_t elementNamespace = platform::readLE(ext, 0, 4);
        const uint32_t elementName = platform::readLE(ext, 4, 4);
        const size_t attributeStart = platform::readLE(ext, 8, 2);
        const size_t attributeSize = platform::readLE(ext, 10, 2);
        const size_t attributeCount = platform::readLE(ext, 12, 2);
        if (elementNamespace != kNoString || string(elementName) != "manifest") {
            damaged("清单的第一个元素不是 manifest");
        }
        // The size test comes first and so rules out a division by zero. With 60 bytes in ext,
        // start 20 and size 20, two attributes fit and a third is refused.
        if (attributeCount > 0 &&
            (attributeSize < kAttributeSize || attributeStart > ext.size() ||
             attributeCount > (ext.size() - attributeStart) / attributeSize)) {
            damaged("清单的结构损坏");
        }

        ManifestInfo info;
        std::optional<uint32_t> versionCode;
        std::optional<uint32_t> versionCodeMajor;
        for (size_t k = 0; k < attributeCount; ++k) {
            // Steps by the declared size, so records longer than 20 bytes work too; only their
            // first 20 bytes are read.
            const auto bytes = ext.subspan(attributeStart + k * attributeSize, kAttributeSize);
            // The typed value starts at byte 12 with a 2-byte size and a zero byte, which puts its
            // type at 15 and its data at 16.
            const Attribute attribute{platform::readLE(bytes, 0, 4), platform::readLE(bytes, 4, 4), platform::readLE(bytes, 8, 4),
                                      static_cast<uint8_t>(bytes[15]), platform::readLE(bytes, 16, 4)};
            // `package` is a plain attribute without a namespace, so it is matched by name, not by
            // id. If an attribute is repeated, the last one wins.
            if (attribute.namespaceIndex == kNoString && string(attribute.nameIndex) == "package") {
                info.packageName = text(attribute).value_or("");
            } else if (isAttribute(attribute, kVersionCodeAttribute, "versionCode")) {
                versionCode = integer(attribute);
            } else if (isAttribute(attribute, kVersionNameAttribute, "versionName")) {
                info.versionName = text(attribute);
            } else if (isAttribute(attribute, kVersionCodeMajorAttribute, "versionCodeMajor")) {
                versionCodeMajor = integer(attribute);
            }
        }
        // Also reached when `package` is there but has no text, since that was stored as an empty
        // name.
        if (info.packageName.empty()) throw ManifestError(ManifestError::Kind::badPackageName, "清单里没有包名");
        if (!isValidPackageName(info.packageName)) {
            throw ManifestError(ManifestError::Kind::badPackageName, "清单里的包名不对", info.packageName);
        }
        if (versionCode) {
            // Widened before the shift, as shifting 32 bits by 32 is undefined. Major 1 and code 5
            // give 4294967301; a major without a versionCode is ignored.
            info.versionCode = static_cast<int64_t>(uint64_t{versionCodeMajor.value_or(0)} << 32 | *versionCode);
        }
        return info;
    }

    // A view, not a copy: the bytes must outlive the reader. The returned ManifestInfo owns its
    // strings and does not need them.
    std::span<const uint8_t> document_;
    std::optional<StringPool> pool_;
    std::vector<uint32_t> resourceIds_;
};

}  // namespace

ManifestInfo readBinaryManifest(std::span<const uint8_t> document) { return ManifestReader(document).read(); }

}  // namespace kestro::apk
