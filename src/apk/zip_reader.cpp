#include "apk/zip_reader.h"

#include "platform/little_endian.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_set>

namespace kestro::apk {

namespace {

constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;   // "PK\5\6"
constexpr uint32_t kCentralDirectoryHeader = 0x02014B50;  // "PK\1\2"
constexpr uint32_t kLocalFileHeader = 0x04034B50;         // "PK\3\4"

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kReadPiece = 64 * 1024;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

std::vector<uint8_t> readBytes(platform::ByteSource& source, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    source.readAt(offset, bytes);
    return bytes;
}

[[noreturn]] void malformed(const std::string& reason) { throw ZipFormatError(reason); }

// Ends the inflater whatever way read() leaves.
struct Inflater {
    z_stream stream{};
    Inflater() {
        // Raw deflate data: ZIP entries carry no zlib header.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

ZipReader::ZipReader(platform::ByteSource& source) : source_(source) { readDirectory(); }

void ZipReader::readDirectory() {
    const uint64_t fileSize = source_.size();
    if (fileSize < kEndRecordSize) malformed("文件太短，不是 ZIP 文件");

    // The end record sits at the very end, after an archive comment of up to 64 KiB. The last
    // record whose comment fits inside the file is the one; a comment may itself hold the
    // record's signature, so the search runs backwards from the end.
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + kMaxCommentSize);
    const uint64_t tailOffset = fileSize - tailSize;
    const auto tail = readBytes(source_, tailOffset, static_cast<size_t>(tailSize));
    std::optional<size_t> endAt;
    for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (platform::readLE(tail, at, 4) != kEndOfCentralDirectory) continue;
        if (at + kEndRecordSize + platform::readLE(tail, at + 20, 2) <= tail.size()) {
            endAt = at;
            break;
        }
    }
    if (!endAt) malformed("找不到 ZIP 目录，不是 ZIP 文件");
    const std::span<const uint8_t> end(tail.data() + *endAt, kEndRecordSize);
    const uint64_t endOffset = tailOffset + *endAt;

    const uint32_t thisDisk = platform::readLE(end, 4, 2);
    const uint32_t directoryDisk = platform::readLE(end, 6, 2);
    const uint32_t entriesOnDisk = platform::readLE(end, 8, 2);
    const uint32_t entryCount = platform::readLE(end, 10, 2);
    const uint32_t directorySize = platform::readLE(end, 12, 4);
    const uint32_t directoryOffset = platform::readLE(end, 16, 4);
    // ZIP64 archives put 0xFFFF and 0xFFFFFFFF here and the real values in a record of their own.
    if (entryCount == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        malformed("不支持 ZIP64 格式的文件");
    }
    if (thisDisk != 0 || directoryDisk != 0 || entriesOnDisk != entryCount) malformed("不支持分卷的 ZIP 文件");
    if (directoryOffset > endOffset || directorySize > endOffset - directoryOffset) {
        malformed("ZIP 目录的位置超出了文件");
    }
    if (directorySize > kMaxCentralDirectory) malformed("ZIP 目录太大");
    directoryOffset_ = directoryOffset;

    const auto directory = readBytes(source_, directoryOffset, directorySize);
    entries_.reserve(std::min<size_t>(entryCount, directory.size() / kCentralHeaderSize));
    size_t at = 0;
    for (uint32_t index = 0; index < entryCount; ++index) {
        if (directory.size() - at < kCentralHeaderSize || platform::readLE(directory, at, 4) != kCentralDirectoryHeader) {
            malformed("ZIP 目录损坏");
        }
        const std::span<const uint8_t> header(directory.data() + at, kCentralHeaderSize);
        const size_t nameLength = platform::readLE(header, 28, 2);
        const size_t extraLength = platform::readLE(header, 30, 2);
        const size_t commentLength = platform::readLE(header, 32, 2);
        const size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (directory.size() - at < recordSize) malformed("ZIP 目录损坏");
        if (nameLength == 0 || nameLength > kMaxEntryNameLength) malformed("ZIP 目录里有名字不对的项");

        ZipEntry entry;
        entry.flags = static_cast<uint16_t>(platform::readLE(header, 8, 2));
        entry.method = static_cast<uint16_t>(platform::readLE(header, 10, 2));
        entry.crc32 = platform::readLE(header, 16, 4);
        entry.compressedSize = platform::readLE(header, 20, 4);
        entry.uncompressedSize = platform::readLE(header, 24, 4);
        entry.localHeaderOffset = platform::readLE(header, 42, 4);
        entry.name.assign(reinterpret_cast<const char*>(directory.data() + at + kCentralHeaderSize), nameLength);
        if (entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF ||
            entry.localHeaderOffset == 0xFFFFFFFF) {
            malformed("不支持 ZIP64 格式的文件");
        }
        entries_.push_back(std::move(entry));
        at += recordSize;
    }
    // Checked over the finished list: the views point into its strings, which must not move any more.
    std::unordered_set<std::string_view> names;
    for (const auto& entry : entries_) {
        if (!names.insert(entry.name).second) malformed("ZIP 里有重名的项");
    }
}

const ZipEntry* ZipReader::find(std::string_view name) const {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const ZipEntry& e) { return e.name == name; });
    return found == entries_.end() ? nullptr : &*found;
}

uint64_t ZipReader::dataOffset(const ZipEntry& entry) {
    // The local header repeats the name; its extra field may differ from the directory's (it often
    // holds alignment padding), so only its own length counts.
    const uint64_t headerOffset = entry.localHeaderOffset;
    if (headerOffset > directoryOffset_ || directoryOffset_ - headerOffset < kLocalHeaderSize) {
        malformed("ZIP 项的位置超出了文件");
    }
    const auto header = readBytes(source_, headerOffset, kLocalHeaderSize);
    if (platform::readLE(header, 0, 4) != kLocalFileHeader) malformed("ZIP 项的头损坏");
    const uint64_t nameLength = platform::readLE(header, 26, 2);
    const uint64_t extraLength = platform::readLE(header, 28, 2);
    const uint64_t begin = headerOffset + kLocalHeaderSize + nameLength + extraLength;
    if (begin > directoryOffset_ || entry.compressedSize > directoryOffset_ - begin) {
        malformed("ZIP 项的数据超出了文件");
    }
    if (nameLength != entry.name.size()) malformed("ZIP 项的头和目录不一致");
    const auto name = readBytes(source_, headerOffset + kLocalHeaderSize, static_cast<size_t>(nameLength));
    if (!std::equal(name.begin(), name.end(), entry.name.begin(), entry.name.end(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        malformed("ZIP 项的头和目录不一致");
    }
    return begin;
}

std::vector<uint8_t> ZipReader::read(const ZipEntry& entry, size_t maxSize) {
    if (entry.flags & kFlagEncrypted) malformed("ZIP 项已加密");
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
        malformed("ZIP 项的压缩方式不支持（" + std::to_string(entry.method) + "）");
    }
    if (entry.uncompressedSize > maxSize) malformed("ZIP 项太大");
    const uint64_t begin = dataOffset(entry);

    std::vector<uint8_t> out;
    if (entry.method == kMethodStored) {
        if (entry.compressedSize != entry.uncompressedSize) malformed("ZIP 项的长度不一致");
        out = readBytes(source_, begin, entry.uncompressedSize);
    } else {
        out.resize(entry.uncompressedSize);
        Inflater inflater;
        z_stream& z = inflater.stream;
        // The output room is exactly the stated size, so data beyond it stalls the inflater instead
        // of being written. zlib wants a buffer even for an empty entry.
        uint8_t none = 0;
        z.next_out = out.empty() ? &none : out.data();
        z.avail_out = static_cast<uInt>(out.size());
        std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, entry.compressedSize)));
        uint64_t consumed = 0;
        // Each round either takes input, gives output, ends the stream or fails, so it terminates.
        for (int status = Z_OK; status != Z_STREAM_END;) {
            if (z.avail_in == 0) {
                if (consumed == entry.compressedSize) {
                    // The stream has not ended. With the output full, it holds more than stated
                    // (the inflater reads an end of stream without needing room to write).
                    malformed(z.avail_out == 0 ? "ZIP 项解压后比标明的长" : "ZIP 项的数据不完整");
                }
                size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), entry.compressedSize - consumed));
                source_.readAt(begin + consumed, std::span(piece.data(), n));
                consumed += n;
                z.next_in = piece.data();
                z.avail_in = static_cast<uInt>(n);
            }
            status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_BUF_ERROR && z.avail_out == 0) malformed("ZIP 项解压后比标明的长");
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) malformed("ZIP 项的数据损坏");
        }
        if (z.total_out != entry.uncompressedSize) malformed("ZIP 项解压后比标明的短");
    }
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, out.data(), static_cast<uInt>(out.size())));
    if (crc != entry.crc32) malformed("ZIP 项的校验和不对");
    return out;
}

}  // namespace kestro::apk
