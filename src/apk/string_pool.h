#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro::apk {

// The string pool of Android's binary resource formats (a chunk of type 0x0001): a table of
// strings stored either as UTF-16 or as UTF-8, each with its length in front. The chunk comes from
// the package file and is not trusted: every offset and length is checked against the chunk, and
// a string that does not fit gives nothing instead of the string.
class StringPool {
public:
    // The chunk's header field values that matter here.
    static constexpr uint16_t kChunkType = 0x0001;
    static constexpr uint32_t kUtf8Flag = 1u << 8;

    // Reads the pool's header and offset table from `chunk` (the whole chunk, header included).
    // Nothing when the header or the offset table does not fit in the chunk.
    static std::optional<StringPool> parse(std::span<const uint8_t> chunk);

    uint32_t size() const { return static_cast<uint32_t>(offsets_.size()); }
    bool isUtf8() const { return utf8_; }
    // String `index` as UTF-8. Nothing when the index is out of range or the string's stored form
    // runs past the pool; UTF-16 that is not well-formed (lone surrogates) gives U+FFFD for them.
    std::optional<std::string> at(uint32_t index) const;

private:
    std::optional<std::string> utf8At(size_t offset) const;
    std::optional<std::string> utf16At(size_t offset) const;

    std::span<const uint8_t> strings_;  // from the pool's strings start to the end of the chunk
    std::vector<uint32_t> offsets_;
    bool utf8_ = false;
};

}  // namespace kestro::apk
