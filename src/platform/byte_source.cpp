/*
 * Reads bytes at any offset from an open file or from memory. Both kinds of source pass the same
 * range check before they touch their bytes, and failures of the system become a ReadError that
 * names the file.
 */
#include "platform/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::platform {

std::string readErrorText(const std::filesystem::path& path, int error) {
    return "读取文件失败：" + path.filename().string() + "（" + std::strerror(error) + "）";
}

void ByteSource::checkRange(uint64_t offset, size_t length) const {
    // Written as a subtraction because offset + length could overflow; the first test keeps the
    // subtraction from wrapping. With size 10, offset 8 and length 3, 3 > 2 throws.
    if (offset > size() || length > size() - offset) throw std::out_of_range("read outside the source");
}

FileSource::FileSource(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    size_ = static_cast<uint64_t>(info.st_size);
    modified_ = static_cast<int64_t>(info.st_mtime);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

void FileSource::fail(int error) const { throw ReadError(readErrorText(path_, error)); }

void FileSource::readAt(uint64_t offset, std::span<uint8_t> out) {
    checkRange(offset, out.size());
    uint8_t* at = out.data();
    size_t left = out.size();
    while (left > 0) {
        // pread leaves the descriptor's position alone and may return fewer bytes than asked,
        // hence the loop.
        ssize_t n = ::pread(fd_, at, left, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) fail(EIO);  // the file shrank after it was opened
        at += n;
        offset += static_cast<uint64_t>(n);
        left -= static_cast<size_t>(n);
    }
}

void MemorySource::readAt(uint64_t offset, std::span<uint8_t> out) {
    checkRange(offset, out.size());
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

}  // namespace kestro::platform
