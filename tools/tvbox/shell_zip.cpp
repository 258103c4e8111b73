#include "tvbox/shell_zip.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace kestro::tvbox {

namespace {

constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;    // "PK\5\6"
constexpr uint32_t kCentralDirectoryHeader = 0x02014B50;   // "PK\1\2"

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kCentralHeaderSize = 46;

uint64_t readLE(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t k = 0; k < width; ++k) value |= uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return value;
}

std::optional<std::string> readAt(std::ifstream& in, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::vector<std::string>> zipEntryNames(const std::filesystem::path& file) {
    std::error_code ec;
    uint64_t fileSize = std::filesystem::file_size(file, ec);
    if (ec || fileSize < kEndRecordSize) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;

    // The end record sits at the very end, after an archive comment of up to 64 KiB.
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + kMaxCommentSize);
    uint64_t tailOffset = fileSize - tailSize;
    auto tail = readAt(in, tailOffset, tailSize);
    if (!tail) return std::nullopt;
    std::optional<size_t> endAt;
    for (size_t at = tail->size() - kEndRecordSize + 1; at-- > 0;) {
        if (readLE(*tail, at, 4) != kEndOfCentralDirectory) continue;
        size_t commentSize = readLE(*tail, at + 20, 2);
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
    if (directoryOffset > tailOffset + *endAt || directorySize > tailOffset + *endAt - directoryOffset) {
        return std::nullopt;
    }
    auto bytes = readAt(in, directoryOffset, directorySize);
    if (!bytes) return std::nullopt;

    std::vector<std::string> names;
    size_t at = 0;
    for (uint64_t entry = 0; entry < entries; ++entry) {
        if (bytes->size() - at < kCentralHeaderSize || readLE(*bytes, at, 4) != kCentralDirectoryHeader) {
            return std::nullopt;
        }
        size_t nameSize = readLE(*bytes, at + 28, 2);
        size_t extraSize = readLE(*bytes, at + 30, 2);
        size_t commentSize = readLE(*bytes, at + 32, 2);
        size_t recordSize = kCentralHeaderSize + nameSize + extraSize + commentSize;
        if (bytes->size() - at < recordSize) return std::nullopt;
        names.push_back(bytes->substr(at + kCentralHeaderSize, nameSize));
        at += recordSize;
    }
    return names;
}

}  // namespace kestro::tvbox
