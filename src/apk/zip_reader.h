#pragma once

#include "platform/byte_source.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::apk {

// An archive that is not a well-formed ZIP, or an entry that cannot be taken out of it. The text
// says what is wrong, in the words a person is shown.
class ZipFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of the central directory, as the directory states it. The sizes and the offset are the
// archive's claims; read() checks them before it relies on them.
struct ZipEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t localHeaderOffset = 0;
};

// Reads a ZIP archive (an APK) from a byte source that may hold anything at all: every size and
// offset taken from the archive is checked against the source and against fixed limits before it
// is used, so a damaged or hostile file gives a ZipFormatError, never a crash or a huge allocation.
// Only the end record and the central directory are read up front; an entry's data is read when
// asked for. ZIP64 and multi-disk archives are refused: packages stay far below their limits.
class ZipReader {
public:
    // Limits on what the archive may make us hold in memory.
    static constexpr uint64_t kMaxCentralDirectory = 32u << 20;
    static constexpr size_t kMaxEntryNameLength = 4096;

    // Reads the end record and the central directory. Throws ZipFormatError when they are not a
    // well-formed archive, platform::ReadError when the source cannot be read.
    explicit ZipReader(platform::ByteSource& source);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    // The entry with exactly this name, or nullptr. Names are unique: an archive that repeats one
    // is refused, as the package manager refuses it.
    const ZipEntry* find(std::string_view name) const;
    // The entry's bytes, uncompressed and checked against its CRC-32 and its stated size. Throws
    // ZipFormatError when the entry is larger than `maxSize`, its data lies outside the archive's
    // entry area, it is encrypted, compressed other than stored or deflated, or damaged.
    std::vector<uint8_t> read(const ZipEntry& entry, size_t maxSize);

private:
    void readDirectory();
    uint64_t dataOffset(const ZipEntry& entry);

    platform::ByteSource& source_;
    std::vector<ZipEntry> entries_;
    uint64_t directoryOffset_ = 0;  // entries' data must end before this
};

}  // namespace kestro::apk
