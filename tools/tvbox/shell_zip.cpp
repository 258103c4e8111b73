/*
 * Reads a ZIP archive from its end: the end record locates the central directory, the directory
 * yields one Entry per file, and an Entry leads to its data. Both public functions start with
 * openArchive, which does the first two steps and keeps the stream open. zipEntry then goes
 * through the local header to the data and returns it as stored or by way of inflateRaw. Lengths
 * and offsets come from the archive itself, so they are held against the real sizes before bytes
 * are taken by them, and a mismatch ends in nullopt.
 */
#include "tvbox/shell_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace kestro::tvbox {

namespace {

constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;    // "PK\5\6"
constexpr uint32_t kCentralDirectoryHeader = 0x02014B50;   // "PK\1\2"
constexpr uint32_t kLocalFileHeader = 0x04034B50;          // "PK\3\4"

// The fixed parts of the three records, without their variable name, extra field and comment. The
// comment's length is a 16-bit field, hence its limit.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// One record of the central directory. The sizes and the offset are 32-bit in the file but kept in
// 64 bits, so that sums made from them cannot wrap.
struct Entry {
    std::string name;
    uint16_t method = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localHeader = 0;
};

// ZIP numbers are little-endian: the bytes 0x34 0x12 give 0x1234. The caller must make sure that
// at + width lies within bytes, as nothing is checked here.
uint64_t readLE(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t k = 0; k < width; ++k) value |= uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return value;
}

std::optional<std::string> readAt(std::ifstream& in, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    // A failed read leaves failbit set, and seekg does nothing on a failed stream, so the state is
    // cleared before moving. A short read counts as failure, never as partial data.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

// The central directory's entries.
std::optional<std::vector<Entry>> centralDirectory(std::ifstream& in, uint64_t fileSize) {
    if (fileSize < kEndRecordSize) return std::nullopt;
    // The end record sits at the very end, after an archive comment of up to 64 KiB.
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + kMaxCommentSize);
    uint64_t tailOffset = fileSize - tailSize;
    auto tail = readAt(in, tailOffset, tailSize);
    if (!tail) return std::nullopt;
    std::optional<size_t> endAt;
    // Searches backwards from the last place where a whole end record fits. With a tail of 22
    // bytes that is only position 0. The size check above keeps the subtraction from wrapping.
    for (size_t at = tail->size() - kEndRecordSize + 1; at-- > 0;) {
        if (readLE(*tail, at, 4) != kEndOfCentralDirectory) continue;
        size_t commentSize = readLE(*tail, at + 20, 2);
        // The signature may also turn up by chance inside other data, so a candidate counts only
        // if its comment fits in what follows it.
        if (at + kEndRecordSize + commentSize <= tail->size()) {
            endAt = at;
            break;
        }
    }
    if (!endAt) return std::nullopt;
    // ZIP64 is not read: packages stay far below its limits, and its placeholder values fail the
    // bounds checks below.
    uint64_t entries = readLE(*tail, *endAt + 10, 2);
    uint64_t directorySize = readLE(*tail, *endAt + 12, 4);
    uint64_t directoryOffset = readLE(*tail, *endAt + 16, 4);
    // The directory must end at or before the end record. Comparing the offset first keeps the
    // subtraction from going below zero.
    if (directoryOffset > tailOffset + *endAt || directorySize > tailOffset + *endAt - directoryOffset) {
        return std::nullopt;
    }
    auto bytes = readAt(in, directoryOffset, directorySize);
    if (!bytes) return std::nullopt;

    std::vector<Entry> found;
    size_t at = 0;
    for (uint64_t entry = 0; entry < entries; ++entry) {
        // The subtraction cannot wrap, because at has only moved past records that were checked to
        // fit. The declared count must be met in full, or the archive is refused.
        if (bytes->size() - at < kCentralHeaderSize || readLE(*bytes, at, 4) != kCentralDirectoryHeader) {
            return std::nullopt;
        }
        size_t nameSize = readLE(*bytes, at + 28, 2);
        size_t extraSize = readLE(*bytes, at + 30, 2);
        size_t commentSize = readLE(*bytes, at + 32, 2);
        // A name of 19 bytes with no extra field or comment makes a record of 46 + 19 = 65 bytes,
        // and the next one starts right after it.
        size_t recordSize = kCentralHeaderSize + nameSize + extraSize + commentSize;
        if (bytes->size() - at < recordSize) return std::nullopt;
        found.push_back({bytes->substr(at + kCentralHeaderSize, nameSize), static_cast<uint16_t>(readLE(*bytes, at + 10, 2)),
                         readLE(*bytes, at + 20, 4), readLE(*bytes, at + 24, 4), readLE(*bytes, at + 42, 4)});
        at += recordSize;
    }
    return found;
}

// Raw DEFLATE data inflated, when it comes to exactly `size` bytes.
std::optional<std::string> inflateRaw(const std::string& compressed, uint64_t size) {
    z_stream stream{};
    // Negative window bits tell zlib to expect bare DEFLATE data without a zlib header or
    // checksum, which is how ZIP stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out(size, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The output buffer has exactly the declared size, so one call with Z_FINISH must reach the
    // end of the stream. Longer data runs out of room and does not give Z_STREAM_END; shorter data
    // fails the total_out comparison.
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace

namespace {

struct Archive {
    std::ifstream in;
    uint64_t size = 0;
    std::vector<Entry> entries;
};

std::optional<Archive> openArchive(const std::filesystem::path& file) {
    Archive archive;
    std::error_code ec;
    archive.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    archive.in.open(file, std::ios::binary);
    if (!archive.in) return std::nullopt;
    auto entries = centralDirectory(archive.in, archive.size);
    if (!entries) return std::nullopt;
    archive.entries = std::move(*entries);
    return archive;
}

}  // namespace

std::optional<std::vector<std::string>> zipEntryNames(const std::filesystem::path& file) {
    auto archive = openArchive(file);
    if (!archive) return std::nullopt;
    std::vector<std::string> names;
    for (auto& entry : archive->entries) names.push_back(std::move(entry.name));
    return names;
}

std::optional<std::string> zipEntry(const std::filesystem::path& file, std::string_view name, size_t maxSize) {
    auto archive = openArchive(file);
    if (!archive) return std::nullopt;
    auto& entries = archive->entries;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
    // With duplicate names the first in the directory is used. The declared size is tested here,
    // before a buffer of that size is allocated.
    if (entry == entries.end() || entry->size > maxSize) return std::nullopt;
    // Stored data is returned as read, so its two sizes have to agree for the result to have the
    // declared length.
    if (entry->method == kStored && entry->compressedSize != entry->size) return std::nullopt;
    // Deflate shrinks data by at most about 1032 : 1, so a larger claim is not believed.
    if (entry->compressedSize > maxSize || entry->size > entry->compressedSize * 1032 + 64) return std::nullopt;
    // The data follows the local header, whose name and extra field may differ in length from
    // the central directory's.
    auto local = readAt(archive->in, entry->localHeader, kLocalHeaderSize);
    if (!local || readLE(*local, 0, 4) != kLocalFileHeader) return std::nullopt;
    // With the local header at 0, a name of 19 bytes and an extra field of 4, the data begins at
    // 30 + 19 + 4 = 53.
    const uint64_t dataAt = entry->localHeader + kLocalHeaderSize + readLE(*local, 26, 2) + readLE(*local, 28, 2);
    if (dataAt > archive->size || entry->compressedSize > archive->size - dataAt) return std::nullopt;
    auto data = readAt(archive->in, dataAt, entry->compressedSize);
    if (!data) return std::nullopt;
    if (entry->method == kStored) return data;
    if (entry->method == kDeflated) return inflateRaw(*data, entry->size);
    return std::nullopt;
}

}  // namespace kestro::tvbox
